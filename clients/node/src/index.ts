export { toWav, rmsLevel, createWavWriter, type WavWriterOptions } from './audio';
export { spawn, CaptureProcess, type SpawnOptions } from './process';
export { findCapturePath, type LocateOptions } from './locate';
export {
  CaptureSession,
  type CaptureMode,
  type SessionState,
  type StartOptions,
  type SessionEnd,
  type PcmOptions,
  type BargeInEvent,
} from './session';
export { VoiceOutput, Playback, type PlayOptions, type VoiceInput, type RawPcmFormat } from './voice';
export { Resampler } from './resample';
export {
  CaptureError,
  type CaptureErrorCode,
  type CaptureEvent,
  type StatusEvent,
  type FrameEvent,
  type GapEvent,
  type DuplexEvent,
  type ExitEvent,
  type ProtocolErrorEvent,
  type ProtocolErrorReason,
} from './events';
export { classifyStatus, STATUS_TABLE, type StatusMeaning } from './status';
export * from './protocol';
