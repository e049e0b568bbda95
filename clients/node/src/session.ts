// One capture on the process. It mirrors the process's lifecycle (idle, running, paused) from
// the lines it reads, so that every promise settles even where the process answers nothing:
// a stop after a failure, a pause of an ended capture, a process that died.
import { EventEmitter } from 'events';
import { Readable } from 'stream';
import { AlignedTrack, AlignmentOrigin } from './align';
import { Deferred } from './deferred';
import {
  CaptureError,
  type CaptureErrorCode,
  type CaptureMode,
  type SessionState,
  type CaptureEvent,
  type DuplexEvent,
  type ExitEvent,
  type FrameEvent,
  type GapEvent,
  type ProtocolErrorEvent,
  type StatusEvent,
} from './events';
import { asyncDispose } from './dispose';
import type { ControlMessage, FrameSource } from './protocol';
import { VoiceOutput } from './voice';

export type { CaptureMode, SessionState };

export interface StartOptions {
  /** "full" (microphone and system audio, the default), "mic-only" or "voice-duplex". */
  mode?: CaptureMode;
  /** The user agreed to be recorded; the process refuses to start without it. */
  consent: boolean;
  /** Give up (and stop the capture) when it is not capturing after this long (ms). */
  timeoutMs?: number;
  /** Aborting gives up as a timeout does: the capture stops, start() rejects with the signal's reason. */
  signal?: AbortSignal;
  /** voice-duplex: a "barge-in" event when the user speaks over an answer. */
  bargeIn?: boolean;
  /**
   * Every frame carries `captureTimeMs`. Asked for by itself when an aligned pcm() stream exists
   * at start.
   */
  timestamps?: boolean;
  /** The name the source picker shows as the asking application. */
  appName?: string;
}

export interface PcmOptions {
  /**
   * Place frames by their capture time: sample 0 of every aligned stream of the capture is the
   * same instant, a source that starts later begins with silence, a hole is silence.
   */
  align?: boolean;
}

/** The user spoke over an answer ("bargeIn" captures). */
export interface BargeInEvent {
  kind: 'barge-in';
  responseId: number;
  /** How long the answer had played (ms). */
  elapsedMs: number;
}

/** How a capture ended: "stopped" after a stop, otherwise the failure's code. */
export interface SessionEnd {
  code: CaptureErrorCode;
  error: CaptureError;
}

/** What a session needs of its process. */
export interface SessionLink {
  send(message: ControlMessage): boolean;
  exitEvent(): ExitEvent | undefined;
  stopTimeoutMs: number;
}

export interface CaptureSessionEvents {
  event: [CaptureEvent | BargeInEvent];
  status: [StatusEvent];
  frame: [FrameEvent];
  gap: [GapEvent];
  duplex: [DuplexEvent];
  exit: [ExitEvent];
  'barge-in': [BargeInEvent];
  /** A line of the process that was not a valid message; it was skipped. */
  'protocol-error': [ProtocolErrorEvent];
  end: [SessionEnd];
}

function describeExit(event: ExitEvent): string {
  if (event.signal) return `the capture process was ended by ${event.signal}`;
  if (event.code !== null) return `the capture process exited with status ${event.code}`;
  return 'the capture process could not run';
}

export class CaptureSession extends EventEmitter<CaptureSessionEvents> {
  /** Voice playback; only in a "voice-duplex" capture. */
  readonly voice: VoiceOutput;
  /** Settles (never rejects) when the capture is over. */
  readonly ended: Promise<SessionEnd>;
  private stateValue: SessionState = 'new';
  private modeValue: CaptureMode = 'full';
  private capturingSeen = false;
  private readySeen = false;
  private pendingStart: Deferred | undefined;
  private pendingPause: Deferred | undefined;
  private pendingResume: Deferred | undefined;
  private pendingSelect: Deferred | undefined;
  private stopping: Promise<void> | undefined;
  private endValue: SessionEnd | undefined;
  private readonly endDeferred = new Deferred<SessionEnd>();
  private operations: Promise<unknown> = Promise.resolve();
  private readonly seenStreams = new Set<string>();
  private readonly pcmStreams = new Map<Readable, { source: FrameSource; track?: AlignedTrack }>();
  private readonly alignment = new AlignmentOrigin();
  private readonly frameListeners = new Set<(frame: FrameEvent | undefined) => void>();

  constructor(private readonly link: SessionLink) {
    super();
    this.ended = this.endDeferred.promise;
    this.voice = new VoiceOutput({
      send: (message) => link.send(message),
      sessionState: () => this.stateValue,
      mode: () => this.modeValue,
    });
    const exit = link.exitEvent();
    if (exit) this.finish(new CaptureError('exited', describeExit(exit)));
  }

  /** `await using session = capture.session()` stops the capture at the end of the block. */
  async [asyncDispose](): Promise<void> {
    await this.stop();
  }

  get state(): SessionState {
    return this.stateValue;
  }

  get mode(): CaptureMode {
    return this.modeValue;
  }

  get isEnded(): boolean {
    return this.stateValue === 'ended';
  }

  /**
   * Starts the capture. Resolves once it is capturing (and, in "voice-duplex", ready for
   * voice); rejects with a CaptureError whose code says why (permission-denied,
   * picker-cancelled, microphone-start-failed, stopped, exited, timeout, ...).
   */
  start(options: StartOptions): Promise<void> {
    if (this.endValue?.code === 'exited') return Promise.reject(this.endValue.error);
    if (this.stateValue !== 'new') {
      return Promise.reject(new CaptureError('invalid-state', 'a session starts once'));
    }
    if (options.consent !== true) {
      // A refused start ends the session, so that nothing waits on it.
      const refused = new CaptureError('consent-required', 'Capture consent is required.');
      this.finish(refused);
      return Promise.reject(refused);
    }
    this.modeValue = options.mode ?? 'full';
    this.stateValue = 'starting';
    const started = new Deferred();
    this.pendingStart = started;
    const message: ControlMessage = { type: 'start', consentConfirmed: true };
    if (this.modeValue !== 'full') message.mode = this.modeValue;
    if (options.bargeIn) message.bargeIn = true;
    const aligned = [...this.pcmStreams.values()].some((entry) => entry.track);
    if (options.timestamps || aligned) message.timestamps = true;
    if (options.appName !== undefined) message.appName = options.appName;
    const giveUp = (reason: unknown) => {
      if (started.settled) return;
      started.reject(reason);
      void this.stop();
    };
    const { signal } = options;
    if (signal?.aborted) {
      giveUp(signal.reason);
      return started.promise;
    }
    if (!this.link.send(message)) this.finish(new CaptureError('exited', 'the capture process has exited'));
    const cleanups: (() => void)[] = [];
    if (options.timeoutMs !== undefined) {
      const timer = setTimeout(
        () => giveUp(new CaptureError('timeout', `not capturing after ${options.timeoutMs} ms`)),
        options.timeoutMs,
      );
      cleanups.push(() => clearTimeout(timer));
    }
    if (signal) {
      const abort = () => giveUp(signal.reason);
      signal.addEventListener('abort', abort, { once: true });
      cleanups.push(() => signal.removeEventListener('abort', abort));
    }
    const cleanUp = () => cleanups.forEach((cleanup) => cleanup());
    started.promise.then(cleanUp, cleanUp);
    this.operations = started.promise.catch(() => {});
    return started.promise;
  }

  /** Pauses the flow of frames; resolves on "paused". */
  pause(): Promise<void> {
    return this.serialise(async () => {
      if (this.stateValue === 'paused') return;
      this.requireState('running');
      this.pendingPause = new Deferred();
      this.link.send({ type: 'pause' });
      await this.pendingPause.promise;
    });
  }

  /**
   * Resumes a paused capture; resolves when it is capturing again. A full capture whose
   * system audio had gone first asks for a source again (an "awaiting-selection" status).
   */
  resume(): Promise<void> {
    return this.serialise(async () => {
      if (this.stateValue === 'running') return;
      this.requireState('paused');
      this.pendingResume = new Deferred();
      this.link.send({ type: 'resume' });
      await this.pendingResume.promise;
    });
  }

  /**
   * Asks for another system-audio source (full captures only); resolves when one was
   * selected, rejects with "picker-start-failed" or "picker-cancelled" (which ends the capture).
   */
  select(): Promise<void> {
    return this.serialise(async () => {
      if (this.modeValue !== 'full') {
        throw new CaptureError('invalid-state', 'only a full capture records system audio');
      }
      if (this.stateValue !== 'paused') this.requireState('running');
      this.pendingSelect = new Deferred();
      this.link.send({ type: 'select' });
      await this.pendingSelect.promise;
    });
  }

  /**
   * Ends the capture; resolves once the process reported "stopped", or at once when the capture
   * is already over (a failure ends it without "stopped"). Never rejects; gives up waiting
   * after the process's stopTimeoutMs.
   */
  stop(): Promise<void> {
    if (this.stopping) return this.stopping;
    if (this.stateValue === 'ended') return Promise.resolve();
    if (this.stateValue === 'new') {
      this.finish(new CaptureError('stopped', 'the capture was stopped'));
      return Promise.resolve();
    }
    this.stateValue = 'stopping';
    this.link.send({ type: 'stop' });
    this.stopping = new Promise<void>((resolve) => {
      const timer = setTimeout(() => {
        this.finish(new CaptureError('timeout', `no "stopped" within ${this.link.stopTimeoutMs} ms`));
      }, this.link.stopTimeoutMs);
      void this.ended.then(() => {
        clearTimeout(timer);
        resolve();
      });
    });
    return this.stopping;
  }

  /**
   * A readable stream of this capture's s16le 16 kHz PCM of one source, dropped frames filled
   * with silence; `{align: true}` places frames by their capture time (see PcmOptions).
   */
  pcm(source: FrameSource = 'microphone', options: PcmOptions = {}): Readable {
    const stream = new Readable({ read() {} });
    if (this.isEnded) stream.push(null);
    else this.pcmStreams.set(stream, { source, track: options.align ? new AlignedTrack(this.alignment) : undefined });
    return stream;
  }

  /**
   * The frames of this capture (of one source, or all), as they arrive, until it ends. Frames
   * are kept from this call on, so call it before start() to miss none.
   */
  frames(source?: FrameSource): AsyncIterableIterator<FrameEvent> {
    const queue: FrameEvent[] = [];
    let done = this.isEnded;
    let wake: (() => void) | undefined;
    const listener = (frame: FrameEvent | undefined) => {
      if (frame) {
        if (source === undefined || frame.source === source) queue.push(frame);
      } else done = true;
      wake?.();
    };
    if (!done) this.frameListeners.add(listener);
    const stopListening = () => {
      done = true;
      this.frameListeners.delete(listener);
    };
    const iterator: AsyncIterableIterator<FrameEvent> = {
      next: async () => {
        while (queue.length === 0 && !done) {
          await new Promise<void>((resolve) => (wake = resolve));
          wake = undefined;
        }
        if (queue.length > 0) return { value: queue.shift()!, done: false };
        stopListening();
        return { value: undefined, done: true };
      },
      return: async () => {
        stopListening();
        queue.length = 0;
        return { value: undefined, done: true };
      },
      [Symbol.asyncIterator]: () => iterator,
    };
    return iterator;
  }

  // --- lines from the process (called by CaptureProcess) ---

  /** @internal */
  hasSeen(stream: string): boolean {
    return this.seenStreams.has(stream);
  }

  /** @internal */
  onStatus(event: StatusEvent): void {
    this.publish('status', event);
    if (event.fatal) {
      this.finish(new CaptureError(event.code, event.message ?? event.code, event));
      return;
    }
    switch (event.state) {
      case 'stopped':
        if (event.code === 'picker-cancelled') {
          this.finish(new CaptureError('picker-cancelled', event.message ?? event.code, event));
        } else {
          this.finish(new CaptureError('stopped', 'the capture was stopped', event));
        }
        break;
      case 'capturing':
        if (this.stateValue === 'starting') {
          this.capturingSeen = true;
          this.maybeStarted();
        } else if (this.stateValue === 'paused') {
          this.stateValue = 'running';
          this.voice.onCaptureRunning(true);
          this.pendingResume?.resolve();
        }
        if (event.code === 'picker-start-failed') {
          this.pendingSelect?.reject(new CaptureError(event.code, event.message ?? event.code, event));
        }
        break;
      case 'paused':
        if (this.stateValue === 'running') this.stateValue = 'paused';
        this.voice.onCaptureRunning(false);
        this.pendingPause?.resolve();
        break;
      case 'awaiting-selection':
        if (event.code === 'source-selected') this.pendingSelect?.resolve();
        break;
      case 'error':
        break; // a refused line; the capture goes on
    }
  }

  /** @internal */
  onFrame(stream: string, frame: FrameEvent, gap: GapEvent | undefined): void {
    if (gap) this.publish('gap', gap);
    if (frame.captureTimeMs !== undefined) this.alignment.originMs ??= frame.captureTimeMs;
    const missingSamples = gap && !gap.leading ? (gap.missingFrames * frame.bytes.length) >> 1 : 0;
    for (const [pcm, { source, track }] of this.pcmStreams) {
      if (source !== frame.source) continue;
      if (track) {
        for (const bytes of track.place(frame.bytes, frame.captureTimeMs, missingSamples)) pcm.push(bytes);
      } else {
        if (missingSamples > 0) pcm.push(Buffer.alloc(missingSamples * 2));
        pcm.push(frame.bytes);
      }
    }
    this.seenStreams.add(stream);
    this.publish('frame', frame);
    for (const listener of this.frameListeners) listener(frame);
  }

  /** @internal */
  onDuplex(event: DuplexEvent): void {
    this.publish('duplex', event);
    if (event.state === 'barge-in' && event.responseId !== undefined) {
      this.publish('barge-in', { kind: 'barge-in', responseId: event.responseId, elapsedMs: event.elapsedMs ?? 0 });
    }
    if (event.state === 'ready') {
      this.readySeen = true;
      this.maybeStarted();
    }
    this.voice.onDuplex(event);
  }

  /** @internal */
  onProtocolError(event: ProtocolErrorEvent): void {
    this.publish('protocol-error', event);
  }

  /** @internal */
  onExit(event: ExitEvent): void {
    this.publish('exit', event);
    this.finish(new CaptureError('exited', describeExit(event)));
  }

  private maybeStarted(): void {
    if (!this.capturingSeen || (this.modeValue === 'voice-duplex' && !this.readySeen)) return;
    this.stateValue = 'running';
    this.voice.onCaptureRunning(true);
    this.pendingStart?.resolve();
  }

  private requireState(wanted: SessionState): void {
    if (this.stateValue !== wanted) {
      throw new CaptureError('invalid-state', `the capture is ${this.stateValue}, not ${wanted}`);
    }
  }

  // Pause, resume and select run one after another, so that each answer is the one awaited.
  private serialise(operation: () => Promise<void>): Promise<void> {
    const result = this.operations.then(() => {
      if (this.endValue) throw this.endValue.error;
      return operation();
    });
    this.operations = result.catch(() => {});
    return result;
  }

  private publish<K extends 'status' | 'frame' | 'gap' | 'duplex' | 'exit' | 'protocol-error' | 'barge-in'>(
    kind: K,
    event: CaptureSessionEvents[K][0],
  ): void {
    this.emit('event', event);
    (this.emit as (name: string, value: unknown) => boolean)(kind, event);
  }

  private finish(error: CaptureError): void {
    if (this.endValue) return;
    this.endValue = { code: error.code, error };
    this.stateValue = 'ended';
    for (const pending of [this.pendingStart, this.pendingPause, this.pendingResume, this.pendingSelect]) {
      pending?.reject(error);
    }
    this.voice.onCaptureEnded(error);
    for (const pcm of this.pcmStreams.keys()) pcm.push(null);
    this.pcmStreams.clear();
    for (const listener of this.frameListeners) listener(undefined);
    this.emit('end', this.endValue);
    this.endDeferred.resolve(this.endValue);
  }
}
