'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { classifyStatus } = require('../dist/index.js');

test('status texts get their code and whether they ended the capture', () => {
  const cases = [
    ['error', 'Microphone permission was not granted.', 'permission-denied', true],
    ['error', 'Could not start microphone capture: The device is busy.', 'microphone-start-failed', true],
    ['error', 'Microphone input changed and could not restart: gone', 'microphone-restart-failed', true],
    ['error', 'Capture consent is required.', 'consent-required', false],
    ['error', 'Invalid control message.', 'invalid-control-message', false],
    ['error', 'Could not start microphone capture: ', 'unknown', true], // no reason: not the pattern
    ['error', 'Some failure the table does not know', 'unknown', true],
    ['capturing', undefined, 'resumed', false],
    ['capturing', 'Microphone is still active, but system audio stopped: gone. Stop and start capture to retry.', 'system-audio-stopped', false],
    ['capturing', 'Microphone is still active, but system audio stopped: gone.', 'unknown', false], // suffix missing
    ['capturing', 'A hint the table does not know', 'unknown', false],
    ['paused', undefined, 'paused', false],
    ['stopped', undefined, 'stopped', false],
    ['stopped', 'Content selection was cancelled in the macOS picker.', 'picker-cancelled', false],
    ['awaiting-selection', 'Microphone is active. Opening the macOS source picker\u2026', 'opening-picker', false],
    // The Linux platform words the texts that name its places its own way.
    ['stopped', 'Content selection was cancelled in the audio source picker.', 'picker-cancelled', false],
    ['capturing', 'Microphone is active, but the audio source picker could not start: no server. Stop and start capture to try again.', 'picker-start-failed', false],
  ];
  for (const [state, message, code, fatal] of cases) {
    assert.deepStrictEqual(classifyStatus(state, message), { code, fatal }, `${state} ${message}`);
  }
});

test('a status line whose character is cut between two pipe reads keeps its code', async () => {
  const { spawnSim, within } = require('./helpers');
  const proc = await spawnSim();
  try {
    const seen = [];
    proc.on('status', (status) => seen.push(status.code));
    const line = Buffer.from(
      '{"type":"status","state":"awaiting-selection","message":"Microphone is active. Opening the macOS source picker\u2026"}\n',
    );
    const cut = line.indexOf(0xe2) + 1; // inside the three bytes of U+2026
    proc.lines.push(line.subarray(0, cut));
    proc.lines.push(line.subarray(cut));
    assert.deepStrictEqual(seen, ['opening-picker']);
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});
