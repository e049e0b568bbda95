// Speaks an answer in a voice-duplex capture and cuts it off when the user talks over it.
//   node examples/speak-barge-in.js [answer.wav]   (any WAV; without it, three seconds of a tone)
const { spawn } = require('nimbel-capture');

function tone(seconds) {
  const pcm = Buffer.alloc(seconds * 48000);
  for (let i = 0; i < pcm.length / 2; i++) pcm.writeInt16LE(Math.round(6000 * Math.sin(i / 12)), i * 2);
  return pcm; // raw s16le mono at 24000 Hz
}

async function main(file = process.argv[2]) {
  const capture = await spawn();
  const session = capture.session();
  await session.start({ mode: 'voice-duplex', consent: true, bargeIn: true });
  const answer = session.voice.play(file ?? tone(3));
  session.on('barge-in', () => void answer.cancel()); // the user speaks: stop at once
  await answer.finished.then(
    () => console.log('the answer was heard to the end'),
    (error) => console.log(`the answer was cut off: ${error.code}`),
  );
  await capture.close();
}

main().catch((error) => {
  console.error(`${error.code ?? error.name}: ${error.message}`);
  process.exitCode = 1;
});
