// Voice playback in a "voice-duplex" capture: the host's 24 kHz speech cut into packets,
// numbered, and sent in real time (or a little ahead) so the process's queue never overflows.
import { Deferred } from './deferred';
import { CaptureError, type CaptureMode, type DuplexEvent, type SessionState } from './events';
import { PROTOCOL, type ControlMessage } from './protocol';
import { voicePcm, type RawPcmFormat, type VoiceInput } from './voice-input';

const BYTES_PER_MS = (PROTOCOL.voiceSampleRateHz * 2) / 1000; // 48
// What may be queued at most, below the process's limit with room for timing error.
const QUEUE_LIMIT_BYTES = 1_800_000;
const DEFAULT_AHEAD_MS = 400;

export interface PlayOptions {
  /**
   * true (the default): send in real time, up to 400 ms ahead of playback; a number: that many
   * ms ahead; false: as fast as the process's queue allows (about 37 s ahead).
   */
  pace?: boolean | number;
  /** The format of raw PCM input (s16le); WAV input carries its own. Default 24000 Hz mono. */
  format?: RawPcmFormat;
  /** Aborting cuts the answer off as cancel() does; `finished` rejects with the signal's reason. */
  signal?: AbortSignal;
}

export type { RawPcmFormat, VoiceInput };

interface VoiceLink {
  send(message: ControlMessage): boolean;
  sessionState(): SessionState;
  mode(): CaptureMode;
}

/** Packets of at most 1920 bytes, an even count, of 24 kHz mono s16le from any input. */
async function* packetsOf(input: VoiceInput, raw: RawPcmFormat): AsyncGenerator<Buffer> {
  const size = PROTOCOL.maxVoicePacketBytes;
  let pending: Buffer = Buffer.alloc(0);
  for await (const chunk of voicePcm(input, raw)) {
    pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
    let offset = 0;
    for (; pending.length - offset >= size; offset += size) yield pending.subarray(offset, offset + size);
    pending = pending.subarray(offset);
  }
  const rest = pending.length & ~1;
  if (rest > 0) yield pending.subarray(0, rest);
}

/** One answer being played. */
export class Playback {
  /** Resolves when the last packet has been heard ("drained"); rejects when cut off. */
  readonly finished: Promise<void>;
  private readonly done_ = new Deferred();
  private cancelling: Deferred | undefined;
  private nextPlaybackId = 1;
  private lastPacketId: number | undefined;
  private bytesSent = 0;
  private inputDone = false;
  // Playback clock: bytes known to be played at `anchorAt` (ms), advancing in real time while
  // the process plays (`advancing`) and the capture runs.
  private anchorBytes = 0;
  private anchorAt = 0;
  private advancing = false;
  private running: boolean;
  private wake: (() => void) | undefined;

  constructor(
    readonly responseId: number,
    private readonly link: VoiceLink,
    input: VoiceInput,
    private readonly aheadBytes: number,
    raw: RawPcmFormat = {},
  ) {
    this.finished = this.done_.promise;
    this.finished.catch(() => {}); // a cancelled answer nobody awaits is not an error
    this.running = link.sessionState() === 'running';
    void this.pump(input, raw);
  }

  /** True once the answer was heard to the end or cut off. */
  get done(): boolean {
    return this.done_.settled;
  }

  /** Stops this answer at once ("voice-stop"); resolves when the process confirmed it. */
  cancel(reason: unknown = new CaptureError('cancelled', 'the answer was cancelled')): Promise<void> {
    if (this.cancelling) return this.cancelling.promise;
    this.cancelling = new Deferred();
    if (this.done_.settled) {
      this.cancelling.resolve();
    } else {
      this.cut(reason);
      if (!this.link.send({ type: 'voice-stop', responseId: this.responseId })) this.cancelling.resolve();
    }
    return this.cancelling.promise;
  }

  /** @internal Cuts this answer off without telling the process (it knows, or is gone). */
  cut(error: unknown): void {
    this.done_.reject(error);
    this.wake?.();
  }

  /** @internal */
  onCaptureEnded(error: CaptureError): void {
    this.cut(new CaptureError(error.code, `the capture ended: ${error.message}`, error.status));
    this.cancelling?.resolve();
  }

  /** @internal */
  onCaptureRunning(running: boolean): void {
    if (running === this.running) return;
    this.anchorBytes = this.played();
    this.anchorAt = Date.now();
    this.running = running;
    this.wake?.();
  }

  /** @internal */
  onDuplex(event: DuplexEvent): void {
    if (event.state === 'stopped' && event.responseId === this.responseId) {
      this.cancelling?.resolve();
      return;
    }
    if (event.responseId !== this.responseId) return;
    if (event.state === 'playing' && event.playbackId === undefined) return;
    if (event.state === 'playing') {
      // That packet started an empty queue: everything before it has been heard.
      this.anchorBytes = (event.playbackId! - 1) * PROTOCOL.maxVoicePacketBytes;
      this.anchorAt = Date.now();
      this.advancing = true;
    } else if (event.state === 'drained') {
      const last = event.playbackId ?? this.lastPacketId;
      this.anchorBytes =
        last === this.lastPacketId ? this.bytesSent : (last ?? 0) * PROTOCOL.maxVoicePacketBytes;
      this.advancing = false;
      if (this.inputDone && last === this.lastPacketId) this.done_.resolve();
    }
    this.wake?.();
  }

  private played(): number {
    if (!this.advancing || !this.running) return this.anchorBytes;
    return Math.min(this.bytesSent, this.anchorBytes + (Date.now() - this.anchorAt) * BYTES_PER_MS);
  }

  private roomFor(bytes: number): number {
    // ms until `bytes` more fit; 0 when they fit now, Infinity when only an event can help.
    if (!this.running) return Infinity;
    const excess = this.bytesSent - this.played() + bytes - this.aheadBytes;
    if (excess <= 0) return 0;
    return this.advancing ? excess / BYTES_PER_MS : Infinity;
  }

  private async waitForRoom(bytes: number): Promise<void> {
    for (;;) {
      if (this.done_.settled) return;
      const wait = this.roomFor(bytes);
      if (wait === 0) return;
      await new Promise<void>((resolve) => {
        this.wake = resolve;
        // Events wake us early; the timer is a bound for clock-driven waits and a safety net.
        setTimeout(resolve, Math.min(Math.max(wait, 5), 250));
      });
      this.wake = undefined;
    }
  }

  private async pump(input: VoiceInput, raw: RawPcmFormat): Promise<void> {
    try {
      for await (const packet of packetsOf(input, raw)) {
        await this.waitForRoom(packet.length);
        if (this.done_.settled) return;
        const playbackId = this.nextPlaybackId++;
        this.lastPacketId = playbackId;
        this.bytesSent += packet.length;
        this.link.send({
          type: 'voice-play',
          responseId: this.responseId,
          playbackId,
          sampleRate: PROTOCOL.voiceSampleRateHz,
          data: packet.toString('base64'),
        });
      }
      this.inputDone = true;
      if (this.lastPacketId === undefined) this.done_.resolve(); // nothing to play
    } catch (error) {
      // The input failed: stop what was sent of it.
      if (!this.done_.settled) {
        this.done_.reject(error);
        this.link.send({ type: 'voice-stop', responseId: this.responseId });
      }
    }
  }
}

/** Voice output of a "voice-duplex" capture. Each play() is a new answer (response). */
export class VoiceOutput {
  private nextResponseId = 1;
  private current: Playback | undefined;
  private endedWith: CaptureError | undefined;

  constructor(private readonly link: VoiceLink) {}

  /**
   * Plays speech: a WAV file (a path, bytes or a stream), or raw s16le PCM of `format` (default
   * 24000 Hz mono); other rates and channel counts are converted. A newer play() cuts off the
   * one before (its `finished` rejects with "superseded").
   */
  play(input: VoiceInput, options: PlayOptions = {}): Playback {
    const { signal } = options;
    const pace = options.pace ?? true;
    const aheadMs = pace === true ? DEFAULT_AHEAD_MS : pace === false ? Infinity : pace;
    const aheadBytes = Math.max(
      PROTOCOL.maxVoicePacketBytes,
      Math.min(QUEUE_LIMIT_BYTES, aheadMs * BYTES_PER_MS),
    );
    const state = this.link.sessionState();
    const usable =
      this.link.mode() === 'voice-duplex' && (state === 'running' || state === 'paused') && !this.endedWith;
    const previous = this.current;
    const playback = new Playback(
      this.nextResponseId++,
      this.link,
      usable && !signal?.aborted ? input : Buffer.alloc(0),
      aheadBytes,
      options.format,
    );
    if (signal?.aborted) {
      playback.cut(signal.reason);
      return playback;
    }
    if (!usable) {
      playback.cut(
        this.endedWith ??
          new CaptureError('invalid-state', 'voice plays only in a running "voice-duplex" capture'),
      );
      return playback;
    }
    previous?.cut(new CaptureError('superseded', 'a newer answer cut this one off'));
    this.current = playback;
    if (signal) {
      const abort = () => void playback.cancel(signal.reason);
      signal.addEventListener('abort', abort, { once: true });
      playback.finished.then(
        () => signal.removeEventListener('abort', abort),
        () => signal.removeEventListener('abort', abort),
      );
    }
    return playback;
  }

  /** @internal */
  onDuplex(event: DuplexEvent): void {
    if (event.state === 'recovering') {
      // The device changed: the process rebuilt its player and dropped what was queued.
      this.current?.cut(new CaptureError('device-changed', 'the audio device changed'));
      return;
    }
    this.current?.onDuplex(event);
  }

  /** @internal */
  onCaptureRunning(running: boolean): void {
    this.current?.onCaptureRunning(running);
  }

  /** @internal */
  onCaptureEnded(error: CaptureError): void {
    this.endedWith = error;
    this.current?.onCaptureEnded(error);
  }
}
