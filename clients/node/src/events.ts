// What a host sees of a capture: events told apart by `kind`, and the one error type.
import type { DuplexState, FrameSource, StatusCode, StatusState } from './protocol';

/** What a capture records: microphone and system audio, the microphone alone, or voice duplex. */
export type CaptureMode = 'full' | 'mic-only' | 'voice-duplex';
/** Where a session stands, from the lines the process wrote. */
export type SessionState = 'new' | 'starting' | 'running' | 'paused' | 'stopping' | 'ended';

export interface StatusEvent {
  kind: 'status';
  state: StatusState;
  /** The text to show to the user, when the line has one. */
  message?: string;
  code: StatusCode;
  /** True when this status is a failure that ended the capture. */
  fatal: boolean;
}

export interface FrameEvent {
  kind: 'frame';
  source: FrameSource;
  /** The frame's number in its stream; streams are numbered for the life of the process. */
  sequence: number;
  /** 16 kHz mono samples. */
  samples: Int16Array;
  /** The same samples as s16le bytes. */
  bytes: Buffer;
  durationMs: number;
  /** With `timestamps`: when the frame's first sample was captured, in ms since the capture's start. */
  captureTimeMs?: number;
}

/** Frames the process dropped because the host read too slowly, found from sequence numbers. */
export interface GapEvent {
  kind: 'gap';
  source: FrameSource;
  /** The first missing sequence number. */
  fromSequence: number;
  missingFrames: number;
  missingMs: number;
  /**
   * True when the gap comes before this capture's first frame of the stream: the numbers may
   * have been used up at the end of an earlier capture, so `pcm()` does not fill it.
   */
  leading: boolean;
}

export interface DuplexEvent {
  kind: 'duplex';
  state: DuplexState;
  responseId?: number;
  playbackId?: number;
  elapsedMs?: number;
  tapAgeMs?: number;
  normalizationMs?: number;
}

export interface ExitEvent {
  kind: 'exit';
  code: number | null;
  signal: NodeJS.Signals | null;
}

/** Why a line of the process was not a valid message. */
export type ProtocolErrorReason =
  | 'bad-json' // not UTF-8 JSON
  | 'not-an-object' // JSON, but not an object (null, an array, a number...)
  | 'bad-message' // an object that is no message of the protocol, or a key of the wrong type
  | 'bad-base64' // frame data that is not standard base64
  | 'too-long' // more than 12000 bytes before its LF
  | 'sequence-jump'; // a frame number too far ahead to be a gap (more than 10 minutes)

/** A line of the process that was not a valid message; it was skipped and reading went on. */
export interface ProtocolErrorEvent {
  kind: 'protocol-error';
  reason: ProtocolErrorReason;
  detail: string;
  /** The start of the line (up to 200 characters). */
  line: string;
}

export type CaptureEvent = StatusEvent | FrameEvent | GapEvent | DuplexEvent | ExitEvent | ProtocolErrorEvent;

/** Why a promise of this library was rejected. */
export type CaptureErrorCode =
  | StatusCode // a status line of the process (permission-denied, picker-cancelled, ...)
  | 'stopped' // the capture was stopped before the operation completed
  | 'exited' // the process ended
  | 'not-found' // spawn(): no capture program where it was looked for
  | 'invalid-input' // voice playback: input that is no supported WAV or PCM
  | 'invalid-state' // the operation does not fit the capture's state
  | 'timeout' // no answer within the given time
  | 'cancelled' // voice playback: cancel() was called
  | 'superseded' // voice playback: a newer play() cut it off
  | 'device-changed'; // voice playback: the audio device changed and the queue was cut off

export class CaptureError extends Error {
  readonly code: CaptureErrorCode;
  /** The status line behind the error, when there is one. */
  readonly status?: StatusEvent;

  constructor(code: CaptureErrorCode, message: string, status?: StatusEvent) {
    super(message);
    this.name = 'CaptureError';
    this.code = code;
    this.status = status;
  }
}
