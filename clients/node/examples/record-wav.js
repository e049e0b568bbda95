// Records the microphone to a WAV file, for `seconds` or until Ctrl-C.
//   node examples/record-wav.js [seconds] [file]
const { setTimeout: sleep } = require('timers/promises');
const { finished } = require('stream/promises');
const { spawn, createWavWriter } = require('nimbel-capture');

async function main(seconds = Number(process.argv[2] ?? 10), file = process.argv[3] ?? 'microphone.wav') {
  const capture = await spawn();
  const session = capture.session();
  session.on('status', (s) => s.message && console.log(`${s.state}: ${s.message}`));
  // The file is a whole WAV at every moment; dropped frames come as silence.
  const written = finished(session.pcm('microphone').pipe(createWavWriter(file)));
  const interrupted = new AbortController();
  process.once('SIGINT', () => interrupted.abort());
  await session.start({ mode: 'mic-only', consent: true, signal: interrupted.signal });
  await sleep(seconds * 1000, undefined, { signal: interrupted.signal }).catch(() => {});
  await capture.close(); // stop, end of input, SIGTERM
  await written;
  console.log(`wrote ${file}`);
}

main().catch((error) => {
  console.error(`${error.code ?? error.name}: ${error.message}`);
  process.exitCode = 1;
});
