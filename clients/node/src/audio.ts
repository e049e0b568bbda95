// Small helpers for hosts: WAV files around s16le PCM, and the level of a frame.
import { promises as fs } from 'fs';
import { Writable } from 'stream';

const HEADER_BYTES = 44;

function wavHeader(dataBytes: number, sampleRateHz: number, channels: number): Buffer {
  const header = Buffer.alloc(HEADER_BYTES);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + dataBytes, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16); // fmt chunk size
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(sampleRateHz, 24);
  header.writeUInt32LE(sampleRateHz * 2 * channels, 28); // bytes per second
  header.writeUInt16LE(2 * channels, 32); // bytes per sample frame
  header.writeUInt16LE(16, 34); // bits per sample
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(dataBytes, 40);
  return header;
}

/** A WAV file holding 16-bit PCM in memory (frames are 16000 Hz mono). For recordings, use createWavWriter. */
export function toWav(pcm: Buffer, sampleRateHz = 16000, channels = 1): Buffer {
  return Buffer.concat([wavHeader(pcm.length, sampleRateHz, channels), pcm]);
}

export interface WavWriterOptions {
  /** Default 16000, the rate of the process's frames. */
  sampleRateHz?: number;
  /** Default 1. */
  channels?: number;
}

/**
 * A writable stream of s16le PCM into a WAV file. The header's sizes are brought up to date after
 * every chunk, so the file is a whole WAV at any moment, also when the host is killed.
 * `session.pcm('microphone').pipe(createWavWriter('mic.wav'))`.
 */
export function createWavWriter(path: string, options: WavWriterOptions = {}): Writable & { bytesWritten: number } {
  const sampleRateHz = options.sampleRateHz ?? 16000;
  const channels = options.channels ?? 1;
  let file: fs.FileHandle | undefined;
  let dataBytes = 0;
  const sizes = Buffer.alloc(4);
  const updateHeader = async () => {
    sizes.writeUInt32LE(36 + dataBytes, 0);
    await file!.write(sizes, 0, 4, 4);
    sizes.writeUInt32LE(dataBytes, 0);
    await file!.write(sizes, 0, 4, 40);
  };
  const writer = new Writable({
    construct(callback) {
      fs.open(path, 'w').then(
        async (handle) => {
          file = handle;
          await handle.write(wavHeader(0, sampleRateHz, channels), 0, HEADER_BYTES, 0);
          callback();
        },
        (error: Error) => callback(error),
      );
    },
    write(chunk: Buffer, _encoding, callback) {
      (async () => {
        await file!.write(chunk, 0, chunk.length, HEADER_BYTES + dataBytes);
        dataBytes += chunk.length;
        writer.bytesWritten = dataBytes;
        await updateHeader();
      })().then(() => callback(), callback);
    },
    final(callback) {
      const handle = file!;
      file = undefined;
      handle.close().then(() => callback(), callback);
    },
    destroy(error, callback) {
      if (!file) return callback(error);
      file.close().then(
        () => callback(error),
        () => callback(error),
      );
      file = undefined;
    },
  }) as Writable & { bytesWritten: number };
  writer.bytesWritten = 0;
  return writer;
}

/** Root-mean-square level of 16-bit samples, 0 (silence) to 1 (full scale). */
export function rmsLevel(samples: Int16Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const sample of samples) sum += sample * sample;
  return Math.sqrt(sum / samples.length) / 32768;
}
