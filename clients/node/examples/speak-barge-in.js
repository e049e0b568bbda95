// Speaks an answer in a voice-duplex capture and cuts it off when the user talks over it.
//   node examples/speak-barge-in.js [answer.raw]
// answer.raw: 16-bit mono PCM at 24000 Hz (without it, three seconds of a tone).
const fs = require('fs');
const { spawn, rmsLevel } = require('..');

function tone(seconds) {
  const pcm = Buffer.alloc(seconds * 48000);
  for (let i = 0; i < pcm.length / 2; i++) pcm.writeInt16LE(Math.round(6000 * Math.sin(i / 12)), i * 2);
  return pcm;
}

async function main(file = process.argv[2]) {
  const capture = await spawn();
  const session = capture.session();
  await session.start({ mode: 'voice-duplex', consent: true });
  const answer = session.voice.play(file ? fs.readFileSync(file) : tone(3));
  const startedAt = Date.now();
  session.on('frame', (frame) => {
    // Voice processing keeps the answer out of the microphone: a loud frame is the user.
    if (Date.now() - startedAt > 500 && rmsLevel(frame.samples) > 0.05) void answer.cancel();
  });
  await answer.finished.then(
    () => console.log('the answer was heard to the end'),
    (error) => console.log(`the answer was cut off: ${error.code}`),
  );
  await capture.close();
}

main().catch((error) => {
  console.error(`${error.code ?? 'error'}: ${error.message}`);
  process.exitCode = 1;
});
