// The capture process as a child: starting it, reading its lines, ending it.
import { spawn as spawnChild, type ChildProcess } from 'child_process';
import { EventEmitter } from 'events';
import {
  CaptureError,
  type ExitEvent,
  type FrameEvent,
  type GapEvent,
  type ProtocolErrorEvent,
  type StatusEvent,
} from './events';
import type { ControlMessage, OutputMessage } from './protocol';
import { asyncDispose } from './dispose';
import { findCapturePath } from './locate';
import { CaptureSession, type SessionLink } from './session';
import { classifyStatus } from './status';
import { LineSplitter, MAX_OUTPUT_LINE_BYTES, parseOutputLine, protocolError } from './wire';

export interface SpawnOptions {
  /**
   * The program: a path, or a bare name searched on the PATH and in the checkout's release
   * build. Without it: $NIMBEL_CAPTURE_PATH, then nimbel-capture on the PATH, then the release
   * build of the checkout this library is in.
   */
  path?: string;
  /** Run the simulated program (nimbel-capture-sim), searched like the real one. */
  simulated?: boolean;
  /** Variables added to this process's environment for the child. */
  env?: NodeJS.ProcessEnv;
  /** NIMBEL_SIM_SCENARIO for the simulated process: a JSON text or an object. */
  scenario?: string | object;
  /** How long stop() and close() wait for "stopped" (ms, default 5000). */
  stopTimeoutMs?: number;
  /** How long close() waits after SIGTERM before SIGKILL (ms, default 2000). */
  killTimeoutMs?: number;
  /** Run the child in its own process group, so a terminal's Ctrl-C leaves it to us (default true). */
  detached?: boolean;
}

// Children still running when this Node process exits are killed: the capture process never
// exits on its own.
const liveChildren = new Set<ChildProcess>();
let exitHookInstalled = false;
function installExitHook(): void {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const child of liveChildren) {
      try {
        child.kill('SIGKILL');
      } catch {
        // already gone
      }
    }
  });
}

/** Which numbering a frame belongs to: the process numbers each stream for its whole life. */
function streamKey(source: string, bytes: number): string {
  return source === 'microphone' && bytes === 640 ? 'microphone-duplex' : source;
}

export interface CaptureProcessEvents {
  message: [OutputMessage];
  /** Status lines that belong to no capture (before the first or after a capture ended). */
  status: [StatusEvent];
  /** A line that is not a valid message; it was skipped. */
  'protocol-error': [ProtocolErrorEvent];
  exit: [ExitEvent];
}

// A sequence further ahead than this is no gap the process could have made (frames are dropped
// only while the host does not read): it is reported and starts a new numbering.
const MAX_GAP_MS = 10 * 60 * 1000;

export class CaptureProcess extends EventEmitter<CaptureProcessEvents> {
  readonly child: ChildProcess;
  /** Settles when the child has exited (never rejects). */
  readonly exited: Promise<ExitEvent>;
  readonly stopTimeoutMs: number;
  readonly killTimeoutMs: number;
  private exitEvent: ExitEvent | undefined;
  private current: CaptureSession | undefined;
  private readonly lines = new LineSplitter(
    MAX_OUTPUT_LINE_BYTES,
    (line) => this.onLine(line),
    (head) =>
      this.onProtocolError(protocolError('too-long', `a line over ${MAX_OUTPUT_LINE_BYTES} bytes`, head.toString('latin1'))),
  );
  private readonly nextSequence = new Map<string, number>();
  private closing: Promise<ExitEvent> | undefined;

  /** Use spawn(), which finds the program and waits until it runs. */
  constructor(program: string, options: SpawnOptions = {}) {
    super();
    this.stopTimeoutMs = options.stopTimeoutMs ?? 5000;
    this.killTimeoutMs = options.killTimeoutMs ?? 2000;
    const env: NodeJS.ProcessEnv = { ...process.env, ...options.env };
    if (options.scenario !== undefined) {
      env.NIMBEL_SIM_SCENARIO =
        typeof options.scenario === 'string' ? options.scenario : JSON.stringify(options.scenario);
    }
    installExitHook();
    this.child = spawnChild(program, [], {
      stdio: ['pipe', 'pipe', 'ignore'],
      env,
      detached: options.detached ?? true,
    });
    liveChildren.add(this.child);
    // A child that died makes writes fail with EPIPE; the exit event tells the host.
    this.child.stdin!.on('error', () => {});
    this.child.stdout!.on('data', (chunk: Buffer) => this.lines.push(chunk));
    this.exited = new Promise<ExitEvent>((resolve) => {
      const finish = (code: number | null, signal: NodeJS.Signals | null) => {
        if (this.exitEvent) return;
        liveChildren.delete(this.child);
        this.exitEvent = { kind: 'exit', code, signal };
        this.current?.onExit(this.exitEvent);
        this.emit('exit', this.exitEvent);
        resolve(this.exitEvent);
      };
      this.child.on('exit', finish);
      // A path that cannot be run gives 'error' without 'exit'.
      this.child.on('error', () => finish(null, null));
    });
  }

  /** `await using capture = await spawn()` closes the process at the end of the block. */
  async [asyncDispose](): Promise<void> {
    await this.close();
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  get alive(): boolean {
    return this.exitEvent === undefined;
  }

  /**
   * A new capture on this process. The process runs one capture at a time, so the previous
   * session must have ended (after its stop() or a failure).
   */
  session(): CaptureSession {
    if (this.current && !this.current.isEnded) {
      throw new CaptureError('invalid-state', 'a capture is still live on this process');
    }
    const link: SessionLink = {
      send: (message) => this.send(message),
      exitEvent: () => this.exitEvent,
      stopTimeoutMs: this.stopTimeoutMs,
    };
    this.current = new CaptureSession(link);
    return this.current;
  }

  /** Writes one control line; false when the child can no longer read. */
  send(message: ControlMessage): boolean {
    const stdin = this.child.stdin;
    if (!this.alive || !stdin || stdin.destroyed || stdin.writableEnded) return false;
    stdin.write(JSON.stringify(message) + '\n');
    return true;
  }

  /**
   * Ends the process: stops a live capture (waiting for "stopped"), closes its input, then
   * SIGTERM, and SIGKILL if it is still there after killTimeoutMs. Settles once it has exited.
   */
  close(): Promise<ExitEvent> {
    if (!this.closing) this.closing = this.shutDown();
    return this.closing;
  }

  private async shutDown(): Promise<ExitEvent> {
    if (this.current && !this.current.isEnded && this.alive) await this.current.stop();
    this.child.stdin?.end();
    if (this.alive) this.child.kill('SIGTERM');
    let timer: NodeJS.Timeout | undefined;
    const killed = new Promise<void>((resolve) => {
      timer = setTimeout(() => {
        if (this.alive) this.child.kill('SIGKILL');
        resolve();
      }, this.killTimeoutMs);
    });
    await Promise.race([this.exited, killed]);
    clearTimeout(timer);
    return this.exited;
  }

  private onLine(line: Buffer): void {
    const message = parseOutputLine(line);
    if ('kind' in message) this.onProtocolError(message);
    else this.dispatch(message);
  }

  private onProtocolError(event: ProtocolErrorEvent): void {
    this.emit('protocol-error', event);
    if (this.current && !this.current.isEnded) this.current.onProtocolError(event);
  }

  private dispatch(message: OutputMessage): void {
    this.emit('message', message);
    const session = this.current && !this.current.isEnded ? this.current : undefined;
    switch (message.type) {
      case 'status': {
        const { code, fatal } = classifyStatus(message.state, message.message);
        const event: StatusEvent = { kind: 'status', state: message.state, code, fatal };
        if (message.message !== undefined) event.message = message.message;
        if (session) session.onStatus(event);
        else this.emit('status', event);
        break;
      }
      case 'audio_frame': {
        const decoded = Buffer.from(message.data, 'base64');
        const bytes = Buffer.from(decoded); // own, aligned memory for the Int16Array view
        const key = streamKey(message.source, bytes.length);
        const expected = this.nextSequence.get(key) ?? 0;
        this.nextSequence.set(key, message.sequence + 1);
        const durationMs = (bytes.length / 2 / 16000) * 1000;
        // A number below the expected one starts a new numbering: no gap.
        const missingFrames = Math.max(0, message.sequence - expected);
        if (missingFrames * durationMs > MAX_GAP_MS) {
          this.onProtocolError(
            protocolError('sequence-jump', `a frame ${missingFrames} numbers ahead`, `sequence ${message.sequence}`),
          );
        }
        if (!session) break;
        let gap: GapEvent | undefined;
        if (missingFrames > 0 && missingFrames * durationMs <= MAX_GAP_MS) {
          gap = {
            kind: 'gap',
            source: message.source,
            fromSequence: expected,
            missingFrames,
            missingMs: missingFrames * durationMs,
            leading: !session.hasSeen(key),
          };
        }
        const frame: FrameEvent = {
          kind: 'frame',
          source: message.source,
          sequence: message.sequence,
          samples: new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length >> 1),
          bytes,
          durationMs,
        };
        if (message.captureTimeMs !== undefined) frame.captureTimeMs = message.captureTimeMs;
        session.onFrame(key, frame, gap);
        break;
      }
      case 'duplex': {
        const { type: _type, ...rest } = message;
        session?.onDuplex({ kind: 'duplex', ...rest });
        break;
      }
    }
  }
}

/**
 * Starts the capture process; resolves once it runs. Rejects with a CaptureError "not-found"
 * when there is no program to run (naming every place searched).
 */
export async function spawn(options: SpawnOptions = {}): Promise<CaptureProcess> {
  const program = findCapturePath({
    path: options.path,
    simulated: options.simulated,
    env: { ...process.env, ...options.env },
  });
  const capture = new CaptureProcess(program, options);
  await new Promise<void>((resolve, reject) => {
    capture.child.once('spawn', resolve);
    capture.child.once('error', (error: NodeJS.ErrnoException) =>
      reject(new CaptureError('not-found', `the capture program ${program} could not be run: ${error.message}`)),
    );
  });
  return capture;
}
