'use strict';
// Shared by the tests: the simulated process, and waiting on events with generous deadlines.
const path = require('path');
const fs = require('fs');
const capture = require('../dist/index.js');

const repo = path.resolve(__dirname, '..', '..', '..');
const simPath =
  process.env.NIMBEL_CAPTURE_SIM || path.join(repo, 'build', 'release', 'src', 'nimbel-capture-sim');
if (!fs.existsSync(simPath)) throw new Error(`simulated capture process not found: ${simPath}`);

/** A simulated process with a scenario; every test closes it. */
function spawnSim(scenario = {}, options = {}) {
  return capture.spawn({ path: simPath, scenario, ...options });
}

/** Settles with the promise, or fails the test after `ms` (a deadline, never a pause). */
function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/** The next event of `emitter` named `name` that satisfies `accept`. */
function next(emitter, name, accept = () => true, ms = 15000) {
  return within(
    new Promise((resolve) => {
      const listener = (event) => {
        if (!accept(event)) return;
        emitter.off(name, listener);
        resolve(event);
      };
      emitter.on(name, listener);
    }),
    ms,
    `event ${name}`,
  );
}

/** The rejection of `promise` (fails when it resolves). */
async function rejection(promise, ms = 15000) {
  try {
    await within(promise, ms, 'rejection');
  } catch (error) {
    if (error instanceof capture.CaptureError) return error;
    throw error;
  }
  throw new Error('expected a rejection');
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Records every control line the library writes. */
function recordSent(proc) {
  const sent = [];
  const send = proc.send.bind(proc);
  proc.send = (message) => {
    sent.push({ at: Date.now(), message });
    return send(message);
  };
  return sent;
}

/** 16-bit mono PCM at 24 kHz: a tone of `seconds`. */
function tone24k(seconds, hz = 300) {
  const samples = Math.round(seconds * 24000);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / 24000)), i * 2);
  return pcm;
}

module.exports = { capture, simPath, spawnSim, within, next, rejection, isRunning, recordSent, tone24k };
