'use strict';
// The README's examples run against the simulated process.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { simPath } = require('./helpers');

const line = (message) => JSON.stringify(message) + '\n';

function run(script, args, scenario, program = simPath, extraEnv = {}) {
  const env = { ...process.env, NIMBEL_CAPTURE_PATH: program, NIMBEL_SIM_SCENARIO: JSON.stringify(scenario), ...extraEnv };
  return new Promise((resolve, reject) =>
    execFile(process.execPath, [path.join(__dirname, '..', 'examples', script), ...args], { env, timeout: 60000 }, (error, stdout) =>
      error ? reject(error) : resolve(stdout),
    ),
  );
}

test('the recording example writes a WAV of the microphone', async () => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nimbel-')), 'mic.wav');
  await run('record-wav.js', ['1', file], {});
  const wav = fs.readFileSync(file);
  assert.strictEqual(wav.toString('ascii', 0, 4), 'RIFF');
  assert.ok(wav.length >= 44 + 0.5 * 32000, String(wav.length)); // at least half of the second
});

test('the barge-in example cuts its answer off on a barge-in, and plays it whole without one', async () => {
  // The process reports the user speaking over the answer.
  const script = {
    start: { write: [line({ type: 'status', state: 'capturing', message: 'Microphone-only capture is active.' }), line({ type: 'duplex', state: 'ready' })] },
    'voice-play': { write: [line({ type: 'duplex', state: 'playing', responseId: 1, playbackId: 1 }), line({ type: 'duplex', state: 'barge-in', responseId: 1, elapsedMs: 300 })] },
    'voice-stop': { write: [line({ type: 'duplex', state: 'stopped', responseId: 1, elapsedMs: 0.02 })] },
    stop: { write: [line({ type: 'status', state: 'stopped' })] },
  };
  const fakeChild = path.join(__dirname, 'fixtures', 'fake-child.js');
  assert.match(await run('speak-barge-in.js', [], {}, fakeChild, { FAKE_CHILD: JSON.stringify(script) }), /cut off: cancelled/);
  assert.match(await run('speak-barge-in.js', [], { timeScale: 4, microphone: { signal: { kind: 'silence' } } }), /heard to the end/);
});
