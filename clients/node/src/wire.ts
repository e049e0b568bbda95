// Reading the process's standard output: cutting it into lines and checking each line against
// the protocol before anything acts on it. A line that is not a valid message becomes a
// ProtocolErrorEvent; nothing a child writes can throw out of here.
import type { ProtocolErrorEvent, ProtocolErrorReason } from './events';
import type { OutputMessage } from './protocol';

/** Output lines are at most this long before their LF. */
export const MAX_OUTPUT_LINE_BYTES = 12000;
/** How much of a bad line a protocol-error event quotes. */
const QUOTED_CHARS = 200;

const STATUS_STATES = new Set(['awaiting-selection', 'capturing', 'paused', 'stopped', 'error']);
const SOURCES = new Set(['microphone', 'system']);
const DUPLEX_STATES = new Set(['ready', 'recovering', 'capture-timing', 'playing', 'drained', 'stopped', 'barge-in']);
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const utf8 = new TextDecoder('utf-8', { fatal: true });

/**
 * Cuts bytes into lines in time linear in their length: each chunk is searched once, and a line
 * is joined once. A line longer than `maxBytes` is reported when it passes the limit and its
 * bytes are dropped up to its LF.
 */
export class LineSplitter {
  private parts: Buffer[] = [];
  private length = 0;
  private overflowing = false;

  constructor(
    private readonly maxBytes: number,
    private readonly onLine: (line: Buffer) => void,
    private readonly onTooLong: (head: Buffer) => void,
  ) {}

  push(chunk: Buffer): void {
    let start = 0;
    for (;;) {
      const newline = chunk.indexOf(0x0a, start);
      if (newline < 0) {
        this.append(chunk.subarray(start));
        return;
      }
      this.append(chunk.subarray(start, newline));
      start = newline + 1;
      if (this.overflowing) {
        this.overflowing = false;
        continue;
      }
      const line = this.parts.length === 1 ? this.parts[0]! : Buffer.concat(this.parts, this.length);
      this.parts = [];
      this.length = 0;
      this.onLine(line);
    }
  }

  private append(part: Buffer): void {
    if (this.overflowing || part.length === 0) return;
    if (this.length + part.length > this.maxBytes) {
      const head = Buffer.concat([...this.parts, part]).subarray(0, QUOTED_CHARS);
      this.parts = [];
      this.length = 0;
      this.overflowing = true;
      this.onTooLong(head);
      return;
    }
    this.parts.push(part);
    this.length += part.length;
  }
}

export function protocolError(reason: ProtocolErrorReason, detail: string, line: string): ProtocolErrorEvent {
  return { kind: 'protocol-error', reason, detail, line: line.slice(0, QUOTED_CHARS) };
}

const isInteger = (value: unknown): value is number => Number.isSafeInteger(value);
const isOptional = (value: unknown, check: (v: unknown) => boolean): boolean => value === undefined || check(value);
const isFiniteNumber = (value: unknown): boolean => typeof value === 'number' && Number.isFinite(value);

/** What is wrong with a parsed line, or undefined when it is a valid output message. */
function problemOf(value: Record<string, unknown>): [ProtocolErrorReason, string] | undefined {
  switch (value.type) {
    case 'status':
      if (typeof value.state !== 'string' || !STATUS_STATES.has(value.state)) return ['bad-message', 'unknown status state'];
      if (!isOptional(value.message, (m) => typeof m === 'string')) return ['bad-message', 'a status message that is not a string'];
      return undefined;
    case 'audio_frame':
      if (typeof value.source !== 'string' || !SOURCES.has(value.source)) return ['bad-message', 'unknown frame source'];
      if (!isInteger(value.sequence) || value.sequence < 0) return ['bad-message', 'a frame sequence that is not a whole number'];
      if (value.sampleRate !== 16000 || value.channels !== 1 || value.encoding !== 'pcm_s16le') {
        return ['bad-message', 'a frame format other than 16000 Hz mono pcm_s16le'];
      }
      if (!isOptional(value.captureTimeMs, (t) => isFiniteNumber(t) && (t as number) >= 0)) {
        return ['bad-message', 'a capture time that is not a number of ms'];
      }
      if (typeof value.data !== 'string') return ['bad-message', 'frame data that is not a string'];
      if (!BASE64.test(value.data)) return ['bad-base64', 'frame data that is not standard base64'];
      if (value.data.length === 0) return ['bad-message', 'an empty frame'];
      return undefined;
    case 'duplex':
      if (typeof value.state !== 'string' || !DUPLEX_STATES.has(value.state)) return ['bad-message', 'unknown duplex state'];
      for (const key of ['responseId', 'playbackId']) {
        if (!isOptional(value[key], isInteger)) return ['bad-message', `a ${key} that is not a whole number`];
      }
      for (const key of ['elapsedMs', 'tapAgeMs', 'normalizationMs']) {
        if (!isOptional(value[key], isFiniteNumber)) return ['bad-message', `an ${key} that is not a number`];
      }
      return undefined;
    default:
      return ['bad-message', 'an unknown message type'];
  }
}

/** One output line as a message, or the protocol error it is. */
export function parseOutputLine(bytes: Buffer): OutputMessage | ProtocolErrorEvent {
  let line: string;
  try {
    line = utf8.decode(bytes);
  } catch {
    return protocolError('bad-json', 'a line that is not UTF-8', bytes.toString('latin1'));
  }
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return protocolError('bad-json', 'a line that is not JSON', line);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return protocolError('not-an-object', 'a line that is not a JSON object', line);
  }
  const problem = problemOf(value as Record<string, unknown>);
  if (problem) return protocolError(problem[0], problem[1], line);
  const message = value as OutputMessage;
  if (message.type === 'audio_frame' && Buffer.byteLength(message.data, 'base64') % 2 !== 0) {
    return protocolError('bad-message', 'a frame of an odd number of bytes', line);
  }
  return message;
}
