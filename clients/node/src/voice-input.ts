// Voice input in any common form, as the process's 24000 Hz mono s16le: WAV files (8/16/24/32-bit
// integer, 32/64-bit float, any channel count and rate) and raw s16le PCM of a given rate and
// channel count. Channels are averaged; other rates go through the windowed-sinc resampler.
import { promises as fs } from 'fs';
import type { Readable } from 'stream';
import { CaptureError } from './events';
import { PROTOCOL } from './protocol';
import { Resampler } from './resample';

/** What play() takes: WAV or raw s16le bytes, a readable of them, or the path of a file. */
export type VoiceInput = string | Buffer | Uint8Array | Readable | AsyncIterable<Uint8Array>;

/** The format of raw (headerless) PCM input: 16-bit signed little-endian. */
export interface RawPcmFormat {
  /** Default 24000. */
  sampleRateHz?: number;
  /** Default 1; interleaved. */
  channels?: number;
}

type SampleEncoding = 'u8' | 's16' | 's24' | 's32' | 'f32' | 'f64';

interface PcmFormat {
  sampleRateHz: number;
  channels: number;
  encoding: SampleEncoding;
}

const BYTES: Record<SampleEncoding, number> = { u8: 1, s16: 2, s24: 3, s32: 4, f32: 4, f64: 8 };

function readSample(bytes: Buffer, at: number, encoding: SampleEncoding): number {
  switch (encoding) {
    case 'u8':
      return (bytes[at]! - 128) / 128;
    case 's16':
      return bytes.readInt16LE(at) / 32768;
    case 's24':
      return bytes.readIntLE(at, 3) / 8388608;
    case 's32':
      return bytes.readInt32LE(at) / 2147483648;
    case 'f32':
      return bytes.readFloatLE(at);
    case 'f64':
      return bytes.readDoubleLE(at);
  }
}

/** The format of a WAV header's "fmt " chunk. */
function wavFormat(fmt: Buffer): PcmFormat {
  if (fmt.length < 16) throw new CaptureError('invalid-input', 'a WAV file with a short format chunk');
  let tag = fmt.readUInt16LE(0);
  const channels = fmt.readUInt16LE(2);
  const sampleRateHz = fmt.readUInt32LE(4);
  const bits = fmt.readUInt16LE(14);
  if (tag === 0xfffe && fmt.length >= 26) tag = fmt.readUInt16LE(24); // extensible: the sub-format
  const encoding: SampleEncoding | undefined =
    tag === 1
      ? ({ 8: 'u8', 16: 's16', 24: 's24', 32: 's32' } as const)[bits as 8 | 16 | 24 | 32]
      : tag === 3
        ? ({ 32: 'f32', 64: 'f64' } as const)[bits as 32 | 64]
        : undefined;
  if (!encoding || channels < 1 || sampleRateHz < 1) {
    throw new CaptureError('invalid-input', `an unsupported WAV format (tag ${tag}, ${bits} bits, ${channels} channels)`);
  }
  return { sampleRateHz, channels, encoding };
}

async function* chunksOf(input: VoiceInput): AsyncGenerator<Buffer> {
  if (typeof input === 'string') {
    yield await fs.readFile(input);
  } else if (input instanceof Uint8Array) {
    yield Buffer.from(input.buffer, input.byteOffset, input.byteLength);
  } else {
    for await (const chunk of input as AsyncIterable<Uint8Array | string>) {
      yield typeof chunk === 'string' ? Buffer.from(chunk) : Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
    }
  }
}

function toS16(samples: ArrayLike<number>): Buffer {
  const out = Buffer.alloc(samples.length * 2);
  for (let i = 0; i < samples.length; i++) {
    const value = Math.round(samples[i]! * 32768);
    out.writeInt16LE(value > 32767 ? 32767 : value < -32768 ? -32768 : value, i * 2);
  }
  return out;
}

/**
 * The input as 24000 Hz mono s16le, chunk by chunk. A WAV header is recognised by its "RIFF" and
 * "WAVE" marks; anything else is raw s16le in `raw`'s format.
 */
export async function* voicePcm(input: VoiceInput, raw: RawPcmFormat = {}): AsyncGenerator<Buffer> {
  const target = PROTOCOL.voiceSampleRateHz;
  let pending: Buffer = Buffer.alloc(0);
  let format: PcmFormat | undefined;
  let dataLeft = Infinity; // bytes of the WAV data chunk still to come
  let resampler: Resampler | undefined;
  const convert = (bytes: Buffer): Buffer => {
    const f = format!;
    const frameBytes = BYTES[f.encoding] * f.channels;
    if (f.encoding === 's16' && f.channels === 1 && f.sampleRateHz === target) return bytes;
    const frames = Math.floor(bytes.length / frameBytes);
    const mono = new Float64Array(frames);
    for (let i = 0; i < frames; i++) {
      let sum = 0;
      for (let c = 0; c < f.channels; c++) sum += readSample(bytes, i * frameBytes + c * BYTES[f.encoding], f.encoding);
      mono[i] = sum / f.channels;
    }
    return toS16(resampler ? resampler.process(mono) : mono);
  };
  for await (const chunk of chunksOf(input)) {
    pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
    if (!format) {
      if (pending.length < 12) continue;
      if (pending.toString('latin1', 0, 4) !== 'RIFF' || pending.toString('latin1', 8, 12) !== 'WAVE') {
        const channels = raw.channels ?? 1;
        const sampleRateHz = raw.sampleRateHz ?? target;
        if (!(Number.isInteger(channels) && channels >= 1 && Number.isInteger(sampleRateHz) && sampleRateHz >= 1)) {
          throw new CaptureError('invalid-input', 'raw PCM needs a whole sample rate and channel count above 0');
        }
        format = { sampleRateHz, channels, encoding: 's16' };
      } else {
        // Chunks up to "data": "fmt " gives the format; others are skipped.
        let at = 12;
        let fmt: PcmFormat | undefined;
        let headerDone = false;
        while (pending.length >= at + 8) {
          const id = pending.toString('latin1', at, at + 4);
          const size = pending.readUInt32LE(at + 4);
          if (id === 'data') {
            if (!fmt) throw new CaptureError('invalid-input', 'a WAV file without a format chunk before its data');
            dataLeft = size === 0 || size === 0xffffffff ? Infinity : size; // streamed WAVs leave it open
            pending = pending.subarray(at + 8);
            headerDone = true;
            break;
          }
          if (pending.length < at + 8 + size) break;
          if (id === 'fmt ') fmt = wavFormat(pending.subarray(at + 8, at + 8 + size));
          at += 8 + size + (size & 1);
        }
        if (!headerDone) continue;
        format = fmt;
      }
      if (format!.sampleRateHz !== target) resampler = new Resampler(format!.sampleRateHz, target);
    }
    const usable = Math.min(pending.length, dataLeft);
    const frameBytes = BYTES[format!.encoding] * format!.channels;
    const whole = usable - (usable % frameBytes);
    if (whole > 0) {
      const out = convert(pending.subarray(0, whole));
      if (out.length > 0) yield out;
      dataLeft -= whole;
      pending = pending.subarray(whole);
    }
    if (dataLeft === 0) pending = Buffer.alloc(0); // chunks after the data are not audio
  }
  if (!format && pending.length > 0) {
    // Shorter than a WAV header: raw PCM.
    format = { sampleRateHz: raw.sampleRateHz ?? target, channels: raw.channels ?? 1, encoding: 's16' };
    if (format.sampleRateHz !== target) resampler = new Resampler(format.sampleRateHz, target);
    const whole = pending.length - (pending.length % (2 * format.channels));
    if (whole > 0) yield convert(pending.subarray(0, whole));
  }
  if (resampler) {
    const tail = resampler.flush();
    if (tail.length > 0) yield toS16(tail);
  }
}
