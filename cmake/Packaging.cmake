# What `cmake --install BUILD --prefix P` puts in place, and the Debian package `cpack -G DEB`
# makes of it (run in the build folder after building):
#   P/bin/nimbel-capture, nimbel-capture-sim, nimbel-record    (install rules beside each target)
#   P/share/nimbel-capture/schema/*.schema.json, status-codes.json
install(DIRECTORY docs/schema/ DESTINATION ${CMAKE_INSTALL_DATADIR}/nimbel-capture/schema
  FILES_MATCHING PATTERN "*.json")
install(FILES docs/status-codes.json DESTINATION ${CMAKE_INSTALL_DATADIR}/nimbel-capture)

# cpack packages what is built: it does not first build every target (benchmarks, tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME nimbel-capture)
set(CPACK_PACKAGE_VENDOR NimbelCapture)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Headless audio-capture process driven by its host over JSON lines")
set(CPACK_PACKAGE_DESCRIPTION
  "nimbel-capture records the microphone and the system audio through the PulseAudio client \
library (PulseAudio or PipeWire's pulse server) and streams both as 16 kHz mono PCM in \
newline-delimited JSON on standard output; its host drives it on standard input. \
nimbel-capture-sim is the same process on a simulated platform, nimbel-record a host that \
records what the process sends into WAV files.")
set(CPACK_PACKAGE_CONTACT "NimbelCapture developers" CACHE STRING "The Debian package's maintainer")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Runtime libraries from dpkg-shlibdeps (libpulse0, libsoxr0, libutf8proc, webrtc audio
# processing, libstdc++); the sound server and the picker's dialog are not linked, so recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, zenity")
include(CPack)
