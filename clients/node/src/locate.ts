// Finding the capture program: the explicit path, then $NIMBEL_CAPTURE_PATH, then the PATH, then
// the release build of the checkout this library lives in. The simulated program is used only
// when it is asked for by name (or with `simulated: true`), never as a fallback: its microphone
// is a test tone.
import * as fs from 'fs';
import * as path from 'path';
import { CaptureError } from './events';

export const PROGRAM_NAME = 'nimbel-capture';
export const SIMULATED_PROGRAM_NAME = 'nimbel-capture-sim';
export const PATH_VARIABLE = 'NIMBEL_CAPTURE_PATH';

export interface LocateOptions {
  /** A path to the program, or a bare name searched like the default one. */
  path?: string;
  /** Look for the simulated program (nimbel-capture-sim) instead of the real one. */
  simulated?: boolean;
  /** The environment to read NIMBEL_CAPTURE_PATH and PATH from (default: this process's). */
  env?: NodeJS.ProcessEnv;
}

function isExecutableFile(candidate: string): boolean {
  try {
    if (!fs.statSync(candidate).isFile()) return false;
    fs.accessSync(candidate, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** The root of the repository checkout holding this library, when it is in one. */
function checkoutRoot(): string | undefined {
  // dist/ (or dist/cjs/) of clients/node/; a package installed from a tarball is in no checkout.
  for (let dir = __dirname, depth = 0; depth < 4; dir = path.dirname(dir), depth++) {
    const root = path.resolve(dir, '..', '..');
    if (
      path.basename(dir) === 'node' &&
      path.basename(path.dirname(dir)) === 'clients' &&
      fs.existsSync(path.join(root, 'CMakeLists.txt'))
    ) {
      return root;
    }
  }
  return undefined;
}

/**
 * The path of the capture program. Throws a CaptureError "not-found" that names every place
 * searched when there is none.
 */
export function findCapturePath(options: LocateOptions = {}): string {
  const env = options.env ?? process.env;
  const searched: string[] = [];
  const given = options.path ?? (options.simulated ? undefined : env[PATH_VARIABLE]);
  const origin = options.path !== undefined ? 'the given path' : `$${PATH_VARIABLE}`;
  let name = options.simulated ? SIMULATED_PROGRAM_NAME : PROGRAM_NAME;
  if (given) {
    if (given.includes('/')) {
      const resolved = path.resolve(given);
      if (isExecutableFile(resolved)) return resolved;
      throw new CaptureError(
        'not-found',
        `the capture program was not found: ${origin} ${resolved} is not an executable file`,
      );
    }
    name = given; // a bare name: searched below
  } else if (!options.simulated) {
    searched.push(`$${PATH_VARIABLE} (not set)`);
  }
  const pathDirs = (env.PATH ?? '').split(path.delimiter).filter((dir) => dir !== '');
  for (const dir of pathDirs) {
    const candidate = path.resolve(dir, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  searched.push(`the PATH (${pathDirs.join(path.delimiter) || 'empty'})`);
  const root = checkoutRoot();
  if (root) {
    const candidate = path.join(root, 'build', 'release', 'src', name);
    if (isExecutableFile(candidate)) return candidate;
    searched.push(candidate);
  }
  throw new CaptureError(
    'not-found',
    `the capture program ${name} was not found; searched ${searched.join(', ')}. ` +
      `Set ${PATH_VARIABLE} to its path or pass the path to spawn().`,
  );
}
