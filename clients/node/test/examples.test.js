'use strict';
// The README's examples run against the simulated process.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { simPath } = require('./helpers');

function run(script, args, scenario) {
  const env = { ...process.env, NIMBEL_CAPTURE_PATH: simPath, NIMBEL_SIM_SCENARIO: JSON.stringify(scenario) };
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

test('the barge-in example cuts its answer off when the microphone is loud, not when it is silent', async () => {
  assert.match(await run('speak-barge-in.js', [], {}), /cut off: cancelled/);
  assert.match(await run('speak-barge-in.js', [], { microphone: { signal: { kind: 'silence' } } }), /heard to the end/);
});
