// npm's prepare step: builds the package when its dev dependencies are there (npm ci in this
// folder); an app that links this folder with `npm install <path>` gets the build made before.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
let tsc;
try {
  tsc = require.resolve('typescript/bin/tsc', { paths: [root] });
} catch {
  if (fs.existsSync(path.join(root, 'dist', 'index.js'))) process.exit(0);
  console.error('nimbel-capture is not built: run `npm ci` in clients/node first.');
  process.exit(1);
}
execFileSync(process.execPath, [path.join(__dirname, 'generate.js')], { stdio: 'inherit' });
execFileSync(process.execPath, [tsc, '-p', path.join(root, 'tsconfig.json')], { stdio: 'inherit' });
execFileSync(process.execPath, [path.join(__dirname, 'esm.js')], { stdio: 'inherit' });
