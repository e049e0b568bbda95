// The library as an ES module, and what a host asks of it through the opt-in keys of "start":
// barge-in events, aligned PCM from capture times, the application's name; AbortSignal and
// Symbol.asyncDispose. Against a fake child that writes what the process would.
import test from 'node:test';
import assert from 'node:assert';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import * as esm from 'nimbel-capture';

const require = createRequire(import.meta.url);
const cjs = require('nimbel-capture');
const { within, next, rejection } = require('./helpers.js');
const fakeChild = path.join(path.dirname(new URL(import.meta.url).pathname), 'fixtures', 'fake-child.js');
const line = (message) => JSON.stringify(message) + '\n';
const capturing = line({ type: 'status', state: 'capturing', message: 'Microphone-only capture is active.' });
const ready = line({ type: 'duplex', state: 'ready' });
const stopped = line({ type: 'status', state: 'stopped' });

async function spawnFake(script) {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nimbel-fake-')), 'control.log');
  const proc = await esm.spawn({ path: fakeChild, env: { FAKE_CHILD: JSON.stringify(script), FAKE_CHILD_LOG: log } });
  const sent = () =>
    fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [];
  return { proc, sent };
}

test('the ES module and the CommonJS module are one library', () => {
  assert.strictEqual(esm.CaptureError, cjs.CaptureError);
  assert.strictEqual(esm.spawn, cjs.spawn);
  assert.deepStrictEqual(Object.keys(esm).filter((k) => k !== 'default').sort(), Object.keys(cjs).sort());
});

test('opt-in keys reach "start", and a barge-in is an event of the session', async () => {
  const bargeIn = line({ type: 'duplex', state: 'barge-in', responseId: 1, elapsedMs: 840 });
  const { proc, sent } = await spawnFake({
    start: { write: [capturing, ready] },
    'voice-play': { write: [line({ type: 'duplex', state: 'playing', responseId: 1, playbackId: 1 }), bargeIn] },
    'voice-stop': { write: [line({ type: 'duplex', state: 'stopped', responseId: 1, elapsedMs: 0.02 })] },
    stop: { write: [stopped] },
  });
  try {
    const session = proc.session();
    await within(session.start({ mode: 'voice-duplex', consent: true, bargeIn: true, timestamps: true, appName: 'Notes' }), 10000, 'start');
    const answer = session.voice.play(Buffer.alloc(96000));
    const heard = next(session, 'barge-in', () => true, 10000);
    session.once('barge-in', () => void answer.cancel());
    assert.deepStrictEqual(await heard, { kind: 'barge-in', responseId: 1, elapsedMs: 840 });
    assert.strictEqual((await rejection(answer.finished, 10000)).code, 'cancelled');
    assert.deepStrictEqual(sent()[0], { type: 'start', consentConfirmed: true, mode: 'voice-duplex', bargeIn: true, timestamps: true, appName: 'Notes' });
    await within(session.stop(), 10000, 'stop');
    // Without the options the start line is the plain one.
    const plain = proc.session();
    await within(plain.start({ mode: 'mic-only', consent: true }), 10000, 'plain start');
    assert.deepStrictEqual(sent().filter((m) => m.type === 'start')[1], { type: 'start', consentConfirmed: true, mode: 'mic-only' });
  } finally {
    await within(proc.close(), 10000, 'close');
  }
});

test('aligned PCM starts every source at one instant and fills late starts and holes with silence', async () => {
  const frame = (source, sequence, captureTimeMs, fill) =>
    line({ type: 'audio_frame', source, sequence, sampleRate: 16000, channels: 1, encoding: 'pcm_s16le', data: Buffer.alloc(3200, fill).toString('base64'), captureTimeMs });
  const { proc, sent } = await spawnFake({
    start: {
      write: [
        capturing,
        frame('microphone', 0, 20, 1), // the capture's first frame: the origin
        frame('system', 0, 170, 2), // 150 ms late
        frame('microphone', 1, 120, 3),
        frame('system', 1, 270, 4),
        frame('microphone', 2, 222, 5), // 2 ms off: left alone
        frame('system', 3, 470, 6), // one frame dropped: a 100 ms hole
        frame('system', 4, 540, 7), // overlaps the one before by 30 ms
      ],
    },
    stop: { write: [stopped] },
  });
  try {
    const session = proc.session();
    const collect = (stream) => {
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      return new Promise((resolve) => stream.on('end', () => resolve(Buffer.concat(chunks))));
    };
    const microphone = collect(session.pcm('microphone', { align: true }));
    const system = collect(session.pcm('system', { align: true }));
    const plain = collect(session.pcm('system'));
    const last = next(session, 'frame', (f) => f.source === 'system' && f.sequence === 4, 10000);
    await within(session.start({ consent: true }), 10000, 'start');
    await last;
    await within(session.stop(), 10000, 'stop');
    assert.strictEqual(sent()[0].timestamps, true, 'an aligned stream asks for timestamps');
    // Runs of [byte value, samples].
    const runs = (bytes) => {
      const out = [];
      for (let i = 0; i < bytes.length; i += 2) {
        const value = bytes[i];
        if (out.length && out[out.length - 1][0] === value) out[out.length - 1][1]++;
        else out.push([value, 1]);
      }
      return out;
    };
    assert.deepStrictEqual(runs(await microphone), [[1, 1600], [3, 1600], [5, 1600]]);
    assert.deepStrictEqual(runs(await system), [[0, 2400], [2, 1600], [4, 1600], [0, 1600], [6, 1600], [7, 1120]]);
    assert.deepStrictEqual(runs(await plain), [[2, 1600], [4, 1600], [0, 1600], [6, 1600], [7, 1600]]);
  } finally {
    await within(proc.close(), 10000, 'close');
  }
});

test('AbortSignal gives up a start and cuts an answer off; asyncDispose stops and closes', async () => {
  const { proc, sent } = await spawnFake({
    start: { write: [line({ type: 'status', state: 'awaiting-selection', message: 'Requesting microphone access.' })] },
    stop: { write: [stopped] },
  });
  const controller = new AbortController();
  const session = proc.session();
  const starting = session.start({ mode: 'mic-only', consent: true, signal: controller.signal });
  controller.abort();
  await assert.rejects(starting, { name: 'AbortError' });
  await within(session.ended, 10000, 'the capture stops');
  assert.deepStrictEqual(sent().map((m) => m.type), ['start', 'stop']);
  await within(proc[Symbol.asyncDispose](), 10000, 'dispose');
  assert.strictEqual(proc.alive, false);

  const duplex = await spawnFake({
    start: { write: [capturing, ready] },
    'voice-stop': { write: [line({ type: 'duplex', state: 'stopped', responseId: 1, elapsedMs: 0.02 })] },
    stop: { write: [stopped] },
  });
  const voiceSession = duplex.proc.session();
  await within(voiceSession.start({ mode: 'voice-duplex', consent: true }), 10000, 'start');
  const cut = new AbortController();
  const answer = voiceSession.voice.play(Buffer.alloc(96000), { signal: cut.signal });
  cut.abort();
  await assert.rejects(answer.finished, { name: 'AbortError' });
  assert.strictEqual(answer.done, true);
  await within(voiceSession[Symbol.asyncDispose](), 10000, 'session dispose');
  assert.strictEqual((await voiceSession.ended).code, 'stopped');
  assert.ok(duplex.sent().some((m) => m.type === 'voice-stop' && m.responseId === 1));
  await within(duplex.proc.close(), 10000, 'close');
});
