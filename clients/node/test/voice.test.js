'use strict';
// Voice answers in a voice-duplex capture: packets, pacing, cut-offs and cancel.
const test = require('node:test');
const assert = require('node:assert');
const { Readable } = require('stream');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { capture, spawnSim, within, next, rejection, recordSent, tone24k } = require('./helpers');

async function duplexSession(scenario) {
  const proc = await spawnSim(scenario);
  const sent = recordSent(proc);
  const session = proc.session();
  const duplex = [];
  session.on('duplex', (event) => duplex.push({ at: Date.now(), ...event }));
  await within(session.start({ mode: 'voice-duplex', consent: true }), 15000, 'start');
  return { proc, sent, session, duplex };
}

/** A WAV file of `frames` frames of a quiet tone. */
function wavFile(frames, rateHz, channels) {
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames * channels; i++) data.writeInt16LE(Math.round(3000 * Math.sin(i / 9)), i * 2);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nimbel-voice-')), 'answer.wav');
  fs.writeFileSync(file, Buffer.concat([capture.toWav(Buffer.alloc(0), rateHz, channels).subarray(0, 40), Buffer.from(new Uint32Array([data.length]).buffer), data]));
  return file;
}

const packetsOf = (sent) => sent.filter((s) => s.message.type === 'voice-play').map((s) => s.message);

test('an answer is sent as numbered packets of at most 1920 bytes and finishes on its last "drained"', async (t) => {
  const { proc, sent, session, duplex } = await duplexSession({ timeScale: 2 });
  try {
    for (const [name, input, bytes] of [
      ['a buffer', tone24k(1.0), 48000],
      ['a readable of odd chunks', Readable.from([tone24k(0.3).subarray(0, 777), tone24k(0.3).subarray(777, 14401)]), 14400],
      ['a WAV file at 22050 Hz stereo', wavFile(6615, 22050, 2), 14400],
    ]) {
      await t.test(name, async () => {
        sent.length = 0;
        const playback = session.voice.play(input);
        await within(playback.finished, 20000, 'finished');
        const packets = packetsOf(sent);
        const sizes = packets.map((p) => Buffer.from(p.data, 'base64').length);
        assert.ok(sizes.every((size) => size > 0 && size <= 1920 && size % 2 === 0), String(sizes));
        assert.strictEqual(sizes.reduce((a, b) => a + b, 0), bytes);
        assert.deepStrictEqual(packets.map((p) => p.playbackId), packets.map((_, i) => i + 1));
        assert.ok(packets.every((p) => p.responseId === playback.responseId && p.sampleRate === 24000));
        const drained = duplex.filter((d) => d.state === 'drained' && d.responseId === playback.responseId);
        assert.strictEqual(drained[drained.length - 1].playbackId, packets.length);
      });
    }
    await within(session.voice.play(Buffer.alloc(0)).finished, 1000, 'an empty answer');
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});

test('a long answer sent unpaced never overflows the queue, and cancel stops it', async () => {
  const { proc, sent, session, duplex } = await duplexSession({ timeScale: 1 });
  try {
    const playback = session.voice.play(tone24k(60), { pace: false });
    const playing = { ...(await next(session, 'duplex', (d) => d.state === 'playing')), at: Date.now() };
    // Up to 1.8 MB goes out at once; wait until about 1.5 s have been heard.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const bytesBeforeCancel = packetsOf(sent).reduce((n, p) => n + Buffer.from(p.data, 'base64').length, 0);
    // Ahead of what has been heard by at most 1.8 MB (the library's bound below the process's 2 MB).
    const heardBytes = ((Date.now() - playing.at) / 1000 + 0.5) * 48000;
    assert.ok(bytesBeforeCancel > 1_000_000 && bytesBeforeCancel <= 1_800_000 + heardBytes, String(bytesBeforeCancel));
    await within(playback.cancel(), 15000, 'cancel');
    assert.strictEqual((await rejection(playback.finished)).code, 'cancelled');
    const stopAt = sent.findIndex((s) => s.message.type === 'voice-stop');
    assert.ok(stopAt > 0);
    assert.deepStrictEqual(sent.slice(stopAt + 1).filter((s) => s.message.type === 'voice-play'), []);
    // One "playing" and no "drained": the process never cut its queue to start afresh.
    const mine = duplex.filter((d) => d.responseId === playing.responseId);
    assert.deepStrictEqual(mine.map((d) => d.state), ['playing', 'stopped']);
    await within(playback.cancel(), 1000, 'second cancel');
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});

test('a newer answer cuts off the one playing', async () => {
  const { proc, session } = await duplexSession({ timeScale: 2 });
  try {
    const first = session.voice.play(tone24k(20));
    await next(session, 'duplex', (d) => d.state === 'playing');
    const second = session.voice.play(tone24k(0.3));
    assert.ok(second.responseId > first.responseId);
    assert.strictEqual((await rejection(first.finished)).code, 'superseded');
    await within(second.finished, 15000, 'second finished');
    // Voice belongs to voice-duplex captures only.
    const other = proc; // same process, a mic-only capture after this one
    await within(session.stop(), 15000, 'stop');
    const micOnly = other.session();
    await within(micOnly.start({ mode: 'mic-only', consent: true }), 15000, 'start mic-only');
    assert.strictEqual((await rejection(micOnly.voice.play(tone24k(0.1)).finished)).code, 'invalid-state');
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});

test('a device change cuts the answer off; a restart that fails ends the capture and settles everything', async (t) => {
  await t.test('restart succeeds', async () => {
    const { proc, session } = await duplexSession({ timeScale: 1, engines: [{ configurationChangesAtMs: [1500] }] });
    try {
      const playback = session.voice.play(tone24k(30));
      const restarted = next(session, 'status', (s) => s.code === 'microphone-restarted', 20000);
      const readyAgain = next(session, 'duplex', (d) => d.state === 'ready', 20000);
      assert.strictEqual((await rejection(playback.finished, 20000)).code, 'device-changed');
      await restarted;
      await readyAgain;
      await within(session.voice.play(tone24k(0.2)).finished, 15000, 'answer after the restart');
    } finally {
      await within(proc.close(), 15000, 'close');
    }
  });
  await t.test('restart fails', async () => {
    const { proc, session } = await duplexSession({
      timeScale: 1,
      engines: [{ configurationChangesAtMs: [1500] }, { engineStartError: 'The device was removed.' }],
    });
    try {
      const playback = session.voice.play(tone24k(30));
      const ended = await within(session.ended, 20000, 'end');
      assert.strictEqual(ended.code, 'microphone-restart-failed');
      assert.ok(ended.error.status.message.endsWith('The device was removed.'));
      await rejection(playback.finished, 1000);
      await within(playback.cancel(), 1000, 'cancel after the end');
      await within(session.stop(), 1000, 'stop after the end');
    } finally {
      await within(proc.close(), 15000, 'close');
    }
  });
});

test('an answer played while the capture is paused waits for resume, then plays whole', async () => {
  // The process drops packets while paused, so the library must hold them back.
  const { proc, sent, session } = await duplexSession({ timeScale: 1 });
  try {
    await within(session.pause(), 15000, 'pause');
    const playback = session.voice.play(tone24k(1));
    await within(new Promise((resolve) => setTimeout(resolve, 300)), 5000, 'a while paused');
    assert.strictEqual(packetsOf(sent).length, 0);
    await within(session.resume(), 15000, 'resume');
    await within(playback.finished, 20000, 'finished after resume');
    assert.strictEqual(packetsOf(sent).reduce((n, p) => n + Buffer.from(p.data, 'base64').length, 0), 48000);
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});
