'use strict';
// Frames, gaps and gap-filled PCM, as a host that reads slowly sees them.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSim, within, next } = require('./helpers');

/** Collects a readable stream into one Buffer. */
function collect(stream) {
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  return new Promise((resolve) => stream.on('end', () => resolve(Buffer.concat(chunks))));
}

test('a host that stops reading gets gap events and silence in pcm() for the dropped frames', async () => {
  // Ten times real time: 32 frame slots and the pipe fill well within the stall.
  const proc = await spawnSim({ timeScale: 10 });
  try {
    const session = proc.session();
    const frames = [];
    const gaps = [];
    session.on('frame', (frame) => frames.push(frame));
    session.on('gap', (gap) => gaps.push(gap));
    const pcm = collect(session.pcm('microphone'));
    await within(session.start({ mode: 'mic-only', consent: true }), 15000, 'start');
    await next(session, 'frame');
    // Stall the event loop, as a busy host would, until the process must have dropped frames.
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 4000);
    await next(session, 'gap', () => true, 20000);
    await next(session, 'frame'); // frames flow again after the gap
    await within(session.stop(), 15000, 'stop');
    const bytes = await within(pcm, 5000, 'end of pcm');

    const first = frames[0].sequence;
    const last = frames[frames.length - 1].sequence;
    const missing = gaps.reduce((sum, gap) => sum + gap.missingFrames, 0);
    assert.ok(missing > 0);
    assert.strictEqual(frames.length + missing, last - first + 1, 'frames and gaps cover the numbers');
    assert.strictEqual(bytes.length, (last - first + 1) * 3200, 'pcm holds the whole timeline');
    for (const gap of gaps) {
      assert.strictEqual(gap.leading, false);
      assert.strictEqual(gap.missingMs, gap.missingFrames * 100);
      const offset = (gap.fromSequence - first) * 3200;
      assert.ok(bytes.subarray(offset, offset + gap.missingFrames * 3200).every((b) => b === 0), 'silence');
      const after = frames.find((f) => f.sequence === gap.fromSequence + gap.missingFrames);
      const at = offset + gap.missingFrames * 3200;
      assert.ok(bytes.subarray(at, at + 3200).equals(after.bytes), 'the next frame follows the silence');
    }
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});

test('frame numbers run on across captures of one process without a false gap', async () => {
  const proc = await spawnSim({ timeScale: 4 });
  try {
    const sequences = [];
    for (let capture = 0; capture < 2; capture++) {
      const session = proc.session();
      const gaps = [];
      session.on('gap', (gap) => gaps.push(gap));
      const iterator = session.frames()[Symbol.asyncIterator]();
      await within(session.start({ mode: 'mic-only', consent: true }), 15000, 'start');
      const { value } = await within(iterator.next(), 15000, 'first frame');
      sequences.push(value.sequence);
      await within(session.stop(), 15000, 'stop');
      while (!(await within(iterator.next(), 5000, 'frames to end')).done);
      assert.deepStrictEqual(gaps, []);
    }
    assert.strictEqual(sequences[0], 0);
    assert.ok(sequences[1] > 0, 'the second capture continues the numbering');
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});

test('a system-audio stream that stops is a hint, and the capture goes on', async () => {
  const proc = await spawnSim({ timeScale: 4, picker: { answer: 'select', delayMs: 50 }, systemStream: { stopWithErrorAtMs: 1000, stopWithError: 'The display went away.' } });
  try {
    const session = proc.session();
    await within(session.start({ consent: true }), 15000, 'start');
    await next(session, 'frame', (f) => f.source === 'system');
    const hint = await next(session, 'status', (s) => s.code === 'system-audio-stopped');
    assert.strictEqual(hint.fatal, false);
    assert.ok(hint.message.includes('The display went away'));
    await next(session, 'frame', (f) => f.source === 'microphone');
    assert.strictEqual(session.state, 'running');
    await within(session.stop(), 15000, 'stop');
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});
