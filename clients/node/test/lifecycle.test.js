'use strict';
// What a host sees of a capture's life on the simulated process: every promise settles, also
// where the process answers nothing, and no child is left behind.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSim, within, next, rejection, isRunning, recordSent } = require('./helpers');

test('a microphone capture starts, pauses, resumes and stops, and close ends the child', async () => {
  const proc = await spawnSim({ timeScale: 4 });
  const session = proc.session();
  const frames = [];
  session.on('frame', (frame) => frames.push(frame));
  await within(session.start({ mode: 'mic-only', consent: true }), 15000, 'start');
  assert.strictEqual(session.state, 'running');
  await next(session, 'frame');
  const frame = frames[0];
  assert.strictEqual(frame.source, 'microphone');
  assert.ok(frame.samples instanceof Int16Array);
  assert.strictEqual(frame.samples.length, 1600);
  assert.strictEqual(frame.durationMs, 100);
  assert.ok(frame.samples.some((s) => Math.abs(s) > 1000), 'the tone is there');

  await within(session.pause(), 15000, 'pause');
  assert.strictEqual(session.state, 'paused');
  await within(session.pause(), 1000, 'pause when paused'); // nothing to do, settles at once
  await within(session.resume(), 15000, 'resume');
  assert.strictEqual(session.state, 'running');
  await within(session.stop(), 15000, 'stop');
  assert.strictEqual((await session.ended).code, 'stopped');
  await within(session.stop(), 1000, 'second stop'); // the process would answer nothing
  assert.strictEqual((await rejection(session.pause())).code, 'stopped');

  const pid = proc.pid;
  const exit = await within(proc.close(), 15000, 'close');
  assert.strictEqual(exit.kind, 'exit');
  assert.ok(!isRunning(pid), 'the child is gone');
});

test('a start that fails rejects with the code of its status, and the session ends by itself', async (t) => {
  const cases = [
    { name: 'permission refused', mode: 'mic-only', scenario: { permission: { granted: false } }, code: 'permission-denied' },
    { name: 'picker cancelled', mode: 'full', scenario: { picker: { answer: 'cancel', delayMs: 50 } }, code: 'picker-cancelled' },
    { name: 'engine failure', mode: 'mic-only', scenario: { engineStartError: 'The device is busy.' }, code: 'microphone-start-failed', reason: 'The device is busy.' },
    { name: 'voice processing failure', mode: 'voice-duplex', scenario: { voiceProcessing: 'fails', voiceProcessingError: 'No echo canceller.' }, code: 'microphone-start-failed', reason: 'No echo canceller.' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const proc = await spawnSim(c.scenario);
      try {
        const session = proc.session();
        const error = await rejection(session.start({ mode: c.mode, consent: true }));
        assert.strictEqual(error.code, c.code);
        assert.strictEqual(error.status.code, c.code);
        if (c.reason) assert.ok(error.status.message.endsWith(c.reason), error.status.message);
        assert.strictEqual(session.state, 'ended');
        // No "stopped" will come: the library answers these itself.
        await within(session.stop(), 1000, 'stop after the failure');
        assert.strictEqual((await rejection(session.pause(), 1000)).code, c.code);
        assert.strictEqual((await rejection(session.resume(), 1000)).code, c.code);
        // The process is idle again: a new capture starts on it.
        const retry = proc.session();
        const retryStarted = retry.start({ mode: c.mode, consent: true });
        await rejection(retryStarted).catch(() => {});
        await within(retry.stop(), 15000, 'stop of the retry');
      } finally {
        await within(proc.close(), 15000, 'close');
      }
    });
  }
});

test('start without consent, a stop while the permission is asked, and a second live session', async () => {
  const proc = await spawnSim({ permission: { granted: true, delayMs: 3000 } });
  try {
    // A refused start ends its session: its iterators and `ended` settle, nothing waits on it.
    const refused = proc.session();
    const refusedFrames = refused.frames();
    assert.strictEqual((await rejection(refused.start({ mode: 'mic-only', consent: false }))).code, 'consent-required');
    assert.strictEqual(refused.state, 'ended');
    assert.strictEqual((await within(refused.ended, 1000, 'ended')).code, 'consent-required');
    assert.strictEqual((await within(refusedFrames.next(), 1000, 'frames end')).done, true);
    const session = proc.session();
    const started = session.start({ mode: 'mic-only', consent: true });
    assert.throws(() => proc.session(), /still live/);
    await next(session, 'status', (s) => s.code === 'requesting-microphone');
    await within(session.stop(), 15000, 'stop while starting');
    assert.strictEqual((await rejection(started)).code, 'stopped');
    proc.session(); // the old one has ended
  } finally {
    await within(proc.close(), 15000, 'close');
  }
});

test('a process that dies settles everything and writing to it does not crash the host', async () => {
  const proc = await spawnSim({ timeScale: 2 });
  const session = proc.session();
  await within(session.start({ mode: 'mic-only', consent: true }), 15000, 'start');
  const paused = session.pause();
  proc.child.kill('SIGKILL');
  const ended = await within(session.ended, 15000, 'end');
  assert.strictEqual(ended.code, 'exited');
  await rejection(paused).catch(() => {}); // either answered before the kill or rejected
  assert.strictEqual(proc.send({ type: 'stop' }), false);
  proc.child.stdin.write('{"type":"stop"}\n'); // EPIPE goes to the stdin error handler
  await within(session.stop(), 1000, 'stop after exit');
  // A new session on the dead process says why it cannot start.
  const late = proc.session();
  const error = await rejection(late.start({ mode: 'mic-only', consent: true }), 1000);
  assert.strictEqual(error.code, 'exited');
  await within(proc.close(), 5000, 'close after exit');
});

test('close stops a live capture first, then ends the child', async () => {
  const proc = await spawnSim({ timeScale: 2 });
  const sent = recordSent(proc);
  const session = proc.session();
  await within(session.start({ mode: 'mic-only', consent: true }), 15000, 'start');
  const pid = proc.pid;
  await within(proc.close(), 15000, 'close');
  assert.deepStrictEqual(sent.map((s) => s.message.type), ['start', 'stop']);
  assert.strictEqual((await session.ended).code, 'stopped');
  assert.ok(!isRunning(pid));
});

test('a host that exits without closing leaves no child behind', async () => {
  const { execFileSync } = require('child_process');
  const script = `
    const { spawnSim } = require(${JSON.stringify(require.resolve('./helpers'))});
    spawnSim().then((proc) => proc.session().start({ mode: 'mic-only', consent: true }).then(() => {
      console.log(proc.pid);
      process.exit(0);
    }));`;
  const pid = Number(execFileSync(process.execPath, ['-e', script], { timeout: 30000 }).toString().trim());
  assert.ok(pid > 0);
  await within(
    (async () => {
      while (isRunning(pid)) await new Promise((r) => setTimeout(r, 50));
    })(),
    10000,
    'the orphan to go',
  );
});
