'use strict';
// Finding the capture program: explicit path, $NIMBEL_CAPTURE_PATH, the PATH, the checkout's
// release build; the simulated program only when asked for.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { capture, rejection } = require('./helpers');

const repo = path.resolve(__dirname, '..', '..', '..');
const checkoutReal = path.join(repo, 'build', 'release', 'src', 'nimbel-capture');
const checkoutSim = path.join(repo, 'build', 'release', 'src', 'nimbel-capture-sim');

function program(dir, name) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return file;
}

test('the program is looked for in order, and a missing one names every place searched', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbel-locate-'));
  const onPath = program(dir, 'nimbel-capture');
  const simOnPath = program(dir, 'nimbel-capture-sim');
  const explicit = program(dir, 'my-capture');
  const notExecutable = path.join(dir, 'plain-file');
  fs.writeFileSync(notExecutable, '');
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbel-empty-'));
  const realInCheckout = fs.existsSync(checkoutReal);

  const cases = [
    { name: 'explicit path first', options: { path: explicit, env: { NIMBEL_CAPTURE_PATH: onPath, PATH: dir } }, found: explicit },
    { name: 'then $NIMBEL_CAPTURE_PATH', options: { env: { NIMBEL_CAPTURE_PATH: explicit, PATH: dir } }, found: explicit },
    { name: 'then the PATH', options: { env: { PATH: `${empty}:${dir}` } }, found: onPath },
    { name: 'a bare name is searched', options: { path: 'my-capture', env: { PATH: dir } }, found: explicit },
    { name: 'simulated when asked for', options: { simulated: true, env: { NIMBEL_CAPTURE_PATH: explicit, PATH: dir } }, found: simOnPath },
    { name: 'simulated from the checkout', options: { simulated: true, env: { PATH: empty } }, found: checkoutSim },
    {
      name: 'never the simulated one unasked',
      options: { env: { PATH: empty } },
      ...(realInCheckout
        ? { found: checkoutReal }
        : { error: [/NIMBEL_CAPTURE_PATH \(not set\)/, new RegExp(`the PATH \\(${empty}\\)`), new RegExp(checkoutReal)] }),
    },
    { name: 'an explicit path that is missing', options: { path: path.join(dir, 'gone'), env: { PATH: dir } }, error: [/given path .*gone is not an executable file/] },
    { name: 'a variable naming a file that cannot run', options: { env: { NIMBEL_CAPTURE_PATH: notExecutable, PATH: dir } }, error: [/\$NIMBEL_CAPTURE_PATH .*plain-file/] },
  ];
  for (const c of cases) {
    if (c.found) {
      assert.strictEqual(capture.findCapturePath(c.options), c.found, c.name);
      continue;
    }
    assert.throws(
      () => capture.findCapturePath(c.options),
      (error) => {
        assert.strictEqual(error.code, 'not-found', c.name);
        for (const pattern of c.error) assert.match(error.message, pattern, c.name);
        assert.doesNotMatch(error.message, /nimbel-capture-sim/, c.name);
        return true;
      },
    );
  }
});

test('spawn rejects with "not-found" instead of starting nothing', async () => {
  const error = await rejection(capture.spawn({ path: '/nonexistent/nimbel-capture' }));
  assert.strictEqual(error.code, 'not-found');
  assert.match(error.message, /\/nonexistent\/nimbel-capture/);
});
