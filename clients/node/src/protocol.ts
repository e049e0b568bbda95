// The wire messages of the capture process, written out for readers, and checked against the
// types generated from docs/schema/: if the schema gains or changes a key, a state or a
// command, the `Same` checks below stop compiling.
import type {
  GeneratedStatusCode,
  SchemaAudioFrameMessage,
  SchemaControlMessage,
  SchemaDuplexMessage,
  SchemaStatusMessage,
} from './generated';

export type ControlType = 'start' | 'select' | 'pause' | 'resume' | 'stop' | 'voice-play' | 'voice-stop';

/** One line written to the process's standard input. */
export interface ControlMessage {
  type: ControlType;
  consentConfirmed?: boolean;
  mode?: string;
  responseId?: number;
  playbackId?: number;
  sampleRate?: number;
  data?: string;
  /** start, voice-duplex: report a "barge-in" when the user speaks over a response. */
  bargeIn?: boolean;
  /** start: every audio_frame carries captureTimeMs. */
  timestamps?: boolean;
  /** start: the name the source picker shows as the asking application. */
  appName?: string;
}

export type StatusState = 'awaiting-selection' | 'capturing' | 'paused' | 'stopped' | 'error';
export type FrameSource = 'microphone' | 'system';
export type DuplexState = 'ready' | 'recovering' | 'capture-timing' | 'playing' | 'drained' | 'stopped' | 'barge-in';

export interface StatusMessage {
  type: 'status';
  state: StatusState;
  message?: string;
}

export interface AudioFrameMessage {
  type: 'audio_frame';
  source: FrameSource;
  sequence: number;
  sampleRate: 16000;
  channels: 1;
  encoding: 'pcm_s16le';
  data: string;
  /** With "timestamps": ms since the capture's start, one clock for every source. */
  captureTimeMs?: number;
}

export interface DuplexMessage {
  type: 'duplex';
  state: DuplexState;
  responseId?: number;
  playbackId?: number;
  elapsedMs?: number;
  tapAgeMs?: number;
  normalizationMs?: number;
}

/** One line read from the process's standard output. */
export type OutputMessage = StatusMessage | AudioFrameMessage | DuplexMessage;

/** Stable codes of the status texts, from docs/status-codes.json; "unknown" for any other text. */
export type StatusCode = GeneratedStatusCode | 'unknown';

// Compile-time equality of two types (true only when each is assignable to the other exactly).
type Same<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
const same = <T extends true>(): T | undefined => undefined;
// The opt-in keys of "start" and their outputs may be newer than the schema in docs/schema/:
// they are compared once the schema has them, and everything else always.
type OptIn = 'bargeIn' | 'timestamps' | 'appName' | 'captureTimeMs' | 'state';
type SameWhereBoth<A, B> = Same<Pick<A, Extract<keyof B, keyof A> & OptIn>, Pick<B, Extract<keyof A, keyof B> & OptIn>>;
type SameOutside<A, B> = Same<Omit<A, OptIn>, Omit<B, OptIn>>;
same<SameOutside<ControlMessage, SchemaControlMessage>>();
same<SameWhereBoth<ControlMessage, SchemaControlMessage>>();
same<Same<StatusMessage, SchemaStatusMessage>>();
same<SameOutside<AudioFrameMessage, SchemaAudioFrameMessage>>();
same<SameWhereBoth<AudioFrameMessage, SchemaAudioFrameMessage>>();
same<SameOutside<DuplexMessage, SchemaDuplexMessage>>();
// The duplex states of the schema are all known here ("barge-in" may be newer than the schema).
same<Same<Extract<SchemaDuplexMessage['state'], DuplexState>, SchemaDuplexMessage['state']>>();

/** Wire constants of the process. */
export const PROTOCOL = {
  /** Input PCM of voice-play: 16-bit mono at this rate. */
  voiceSampleRateHz: 24000,
  /** Largest voice-play packet, in bytes (40 ms). */
  maxVoicePacketBytes: 1920,
  /** What the process queues at most for playback before it cuts the queue. */
  maxVoiceQueueBytes: 2_000_000,
  /** Frames are 16 kHz mono 16-bit. */
  frameSampleRateHz: 16000,
} as const;
