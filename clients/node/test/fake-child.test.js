'use strict';
// A child that writes what no capture process should: the host never crashes or hangs, every
// bad line becomes a protocol-error event, and reading goes on.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { capture, within, next, rejection } = require('./helpers');
const { LineSplitter } = require('../dist/wire.js');

const fakeChild = path.join(__dirname, 'fixtures', 'fake-child.js');
const line = (message) => JSON.stringify(message) + '\n';
const capturing = line({ type: 'status', state: 'capturing', message: 'Microphone-only capture is active.' });
const stopped = line({ type: 'status', state: 'stopped' });
const frameLine = (sequence, extra = {}) =>
  line({ type: 'audio_frame', source: 'microphone', sequence, sampleRate: 16000, channels: 1, encoding: 'pcm_s16le', data: Buffer.alloc(3200, sequence % 256).toString('base64'), ...extra });

function spawnFake(script) {
  return capture.spawn({ path: fakeChild, env: { FAKE_CHILD: JSON.stringify(script) } });
}

test('a bad line becomes a protocol-error event and reading goes on', async (t) => {
  const cases = [
    { name: 'not JSON', bad: '{"type":"status",\n', reason: 'bad-json' },
    { name: 'null', bad: 'null\n', reason: 'not-an-object' },
    { name: 'an array', bad: '[1,2]\n', reason: 'not-an-object' },
    { name: 'frame data of the wrong type', bad: frameLine(0, { data: 5 }), reason: 'bad-message' },
    { name: 'frame data that is not base64', bad: frameLine(0, { data: 'AA!A' }), reason: 'bad-base64' },
    { name: 'a sequence that is no number', bad: frameLine(0, { sequence: '0' }), reason: 'bad-message' },
    { name: 'a status state of the wrong type', bad: line({ type: 'status', state: 7 }), reason: 'bad-message' },
    { name: 'an unknown type', bad: line({ type: 'hello' }), reason: 'bad-message' },
    { name: 'a line over 12000 bytes', bad: line({ type: 'status', state: 'capturing', message: 'x'.repeat(13000) }), reason: 'too-long' },
    { name: 'not UTF-8', bad: 'base64:' + Buffer.from('{"type":"status","state":"capturing","message":"\xff"}\n', 'latin1').toString('base64'), reason: 'bad-json' },
    { name: 'a sequence years ahead', bad: frameLine(1e12), reason: 'sequence-jump' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const proc = await spawnFake({ start: { write: [capturing, frameLine(0), c.bad, frameLine(1)] }, stop: { write: [stopped] } });
      try {
        const session = proc.session();
        const errors = [];
        session.on('protocol-error', (e) => errors.push(e));
        const pcm = [];
        session.pcm('microphone').on('data', (chunk) => pcm.push(chunk));
        const frames = [];
        session.on('frame', (f) => frames.push(f.sequence));
        const last = next(session, 'frame', (f) => f.sequence === 1, 10000);
        await within(session.start({ mode: 'mic-only', consent: true }), 10000, 'start');
        await last;
        assert.deepStrictEqual(errors.map((e) => e.reason), [c.reason]);
        assert.strictEqual(errors[0].kind, 'protocol-error');
        assert.ok(errors[0].line.length <= 200);
        if (c.reason !== 'sequence-jump') assert.deepStrictEqual(frames, [0, 1]);
        await within(session.stop(), 10000, 'stop');
      } finally {
        await within(proc.close(), 10000, 'close');
      }
    });
  }
});

test('sequences: a step back starts a new numbering without a false gap; a step forward is a gap', async (t) => {
  const cases = [
    { name: 'back to 0', sequences: [0, 1, 2, 0, 1], gaps: [] },
    { name: 'back, then a real gap', sequences: [0, 1, 2, 1, 4], gaps: [[2, 2]] },
    { name: 'forward', sequences: [0, 3, 4], gaps: [[1, 2]] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const writes = [capturing, ...c.sequences.map((s) => frameLine(s))];
      const proc = await spawnFake({ start: { write: writes }, stop: { write: [stopped] } });
      try {
        const session = proc.session();
        const gaps = [];
        const frames = [];
        session.on('gap', (g) => gaps.push([g.fromSequence, g.missingFrames]));
        session.on('frame', (f) => frames.push(f.sequence));
        const chunks = [];
        const pcm = session.pcm('microphone');
        pcm.on('data', (chunk) => chunks.push(chunk));
        const pcmEnded = new Promise((resolve) => pcm.on('end', resolve));
        const all = next(session, 'frame', () => frames.length + 1 === c.sequences.length, 10000);
        await within(session.start({ mode: 'mic-only', consent: true }), 10000, 'start');
        await all;
        await within(session.stop(), 10000, 'stop');
        await within(pcmEnded, 5000, 'pcm end');
        assert.deepStrictEqual(frames, c.sequences);
        assert.deepStrictEqual(gaps, c.gaps);
        const missing = c.gaps.reduce((n, [, count]) => n + count, 0);
        assert.strictEqual(Buffer.concat(chunks).length, (c.sequences.length + missing) * 3200);
      } finally {
        await within(proc.close(), 10000, 'close');
      }
    });
  }
});

test('every promise settles when the child dies, and a refused start ends its session', async (t) => {
  await t.test('dies while starting', async () => {
    const proc = await spawnFake({ start: { write: ['{"type":"status","state":"awaiting-selection","message":"Requesting microphone access."}\n'], exit: 3 } });
    const session = proc.session();
    const frames = session.frames();
    const error = await rejection(session.start({ mode: 'mic-only', consent: true }), 10000);
    assert.strictEqual(error.code, 'exited');
    assert.match(error.message, /exited with status 3/);
    assert.strictEqual((await within(frames.next(), 1000, 'frames end')).done, true);
    assert.strictEqual((await within(session.ended, 1000, 'ended')).code, 'exited');
    await within(session.stop(), 1000, 'stop');
    await within(proc.close(), 5000, 'close');
    assert.strictEqual((await rejection(proc.session().start({ consent: true }), 1000)).code, 'exited');
  });
  await t.test('dies while a voice answer plays', async () => {
    const proc = await spawnFake({
      start: { write: [capturing, line({ type: 'duplex', state: 'ready' })] },
      'voice-play': { write: [line({ type: 'duplex', state: 'playing', responseId: 1, playbackId: 1 })], exit: 0 },
    });
    const session = proc.session();
    await within(session.start({ mode: 'voice-duplex', consent: true }), 10000, 'start');
    const answer = session.voice.play(Buffer.alloc(48000));
    assert.strictEqual((await rejection(answer.finished, 10000)).code, 'exited');
    await within(answer.cancel(), 1000, 'cancel after exit');
    await within(proc.close(), 5000, 'close');
  });
});

test('lines are cut the same whatever the chunks, and an overlong line is dropped up to its LF', () => {
  const input = Buffer.from(`{"a":1}\n\n${'y'.repeat(50)}\n{"b":"\u2026"}\ntail`);
  for (const size of [1, 2, 3, 7, 64, input.length]) {
    const lines = [];
    const tooLong = [];
    const splitter = new LineSplitter(40, (l) => lines.push(l.toString()), (head) => tooLong.push(head.length));
    for (let at = 0; at < input.length; at += size) splitter.push(input.subarray(at, at + size));
    assert.deepStrictEqual(lines, ['{"a":1}', '', '{"b":"\u2026"}'], `chunks of ${size}`);
    assert.strictEqual(tooLong.length, 1, `chunks of ${size}`);
  }
});
