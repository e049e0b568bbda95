// Records the microphone to a WAV file.
//   node examples/record-wav.js [seconds] [file]
// The executable comes from $NIMBEL_CAPTURE_PATH or the repository's release build.
const fs = require('fs');
const { spawn, toWav } = require('..');

async function main(seconds = Number(process.argv[2] ?? 10), file = process.argv[3] ?? 'microphone.wav') {
  const capture = await spawn();
  const session = capture.session();
  session.on('status', (s) => s.message && console.log(`${s.state}: ${s.message}`));
  const pcm = [];
  session.pcm('microphone').on('data', (chunk) => pcm.push(chunk));
  await session.start({ mode: 'mic-only', consent: true });
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  await capture.close(); // stop, end of input, SIGTERM
  fs.writeFileSync(file, toWav(Buffer.concat(pcm)));
  console.log(`wrote ${file}`);
}

main().catch((error) => {
  console.error(`${error.code ?? 'error'}: ${error.message}`);
  process.exitCode = 1;
});
