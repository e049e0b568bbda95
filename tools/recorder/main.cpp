// nimbel-record: records what the capture process sends into WAV files. See --help.

#include <cstdio>
#include <string>
#include <vector>

#include "recorder/record_options.h"
#include "recorder/recorder.h"

#ifndef NIMBEL_VERSION
#define NIMBEL_VERSION "unknown"
#endif

// Everything but a recording is settled here, before a WAV file or child process exists; help and
// version text go to stdout with status 0, a usage error to stderr with status 2.
int main(int argc, char** argv) {
  using namespace nimbel::record;
  const ParsedArguments parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.action) {
    case ParsedArguments::Action::kHelp:
      std::fputs(helpText().c_str(), stdout);
      return kExitDone;
    case ParsedArguments::Action::kVersion:
      std::printf("nimbel-record %s\n", NIMBEL_VERSION);
      return kExitDone;
    case ParsedArguments::Action::kUsageError:
      std::fprintf(stderr, "nimbel-record: %s (see --help)\n", parsed.error.c_str());
      return kExitUsage;
    case ParsedArguments::Action::kRecord:
      break;
  }
  // argv[0] goes along because without --capture the search for the capture program starts from
  // this program's own directory.
  return runRecorder(parsed.options, argv[0]);
}
