'use strict';
// Voice input in any common form becomes the process's 24 kHz mono s16le without aliasing, and
// recordings stream into WAV files whose header is always up to date.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Readable } = require('stream');
const { capture, within } = require('./helpers');
const { voicePcm } = require('../dist/voice-input.js');

/** Amplitude (0..1 of full scale) of `hz` in s16le samples at `rateHz` (a Goertzel filter). */
function amplitude(pcm, rateHz, hz) {
  const n = pcm.length / 2;
  let re = 0;
  let im = 0;
  for (let i = 0; i < n; i++) {
    const v = pcm.readInt16LE(i * 2) / 32768;
    re += v * Math.cos((2 * Math.PI * hz * i) / rateHz);
    im -= v * Math.sin((2 * Math.PI * hz * i) / rateHz);
  }
  return (2 * Math.hypot(re, im)) / n;
}
const db = (ratio) => 20 * Math.log10(ratio);

function tone(rateHz, seconds, tones, channels = 1) {
  const frames = Math.round(rateHz * seconds);
  const out = new Float64Array(frames * channels);
  for (let i = 0; i < frames; i++) {
    let v = 0;
    for (const [hz, level] of tones) v += level * Math.sin((2 * Math.PI * hz * i) / rateHz);
    for (let c = 0; c < channels; c++) out[i * channels + c] = v;
  }
  return out;
}

function wav(samples, rateHz, channels, encoding) {
  const bytesPer = { s16: 2, s24: 3, f32: 4, u8: 1 }[encoding];
  const data = Buffer.alloc(samples.length * bytesPer);
  samples.forEach((v, i) => {
    if (encoding === 's16') data.writeInt16LE(Math.round(v * 32767), i * 2);
    if (encoding === 's24') data.writeIntLE(Math.round(v * 8388607), i * 3, 3);
    if (encoding === 'f32') data.writeFloatLE(v, i * 4);
    if (encoding === 'u8') data[i] = Math.round(v * 127) + 128;
  });
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(encoding === 'f32' ? 3 : 1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rateHz, 24);
  header.writeUInt32LE(rateHz * channels * bytesPer, 28);
  header.writeUInt16LE(channels * bytesPer, 32);
  header.writeUInt16LE(bytesPer * 8, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

const s16 = (samples) => {
  const out = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => out.writeInt16LE(Math.round(v * 32767), i * 2));
  return out;
};

async function convert(input, raw) {
  const chunks = [];
  for await (const chunk of voicePcm(input, raw)) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// The steady part of a converted second: past the filter's start, 0.5 s long (2 Hz bins).
const steady = (pcm) => pcm.subarray(0.2 * 48000, 0.7 * 48000);

test('other rates are resampled: the passband stays, nothing folds back, no images', async () => {
  const cases = [
    // rate, tones in, tone that must stay, frequencies where nothing may appear
    { rate: 48000, tones: [[1000, 0.4], [15000, 0.4]], keep: 1000, silent: [9000] }, // 15 kHz would fold to 9 kHz
    { rate: 44100, tones: [[3000, 0.4], [13000, 0.4]], keep: 3000, silent: [11000] },
    { rate: 22050, tones: [[10000, 0.4]], keep: 10000, silent: [12000 - 50, 4050] },
    { rate: 8000, tones: [[3000, 0.4]], keep: 3000, silent: [5000, 11000] }, // images of 3 kHz at 8 kHz
    { rate: 16000, tones: [[440, 0.4]], keep: 440, silent: [7560, 8440] },
  ];
  for (const c of cases) {
    const out = await convert(s16(tone(c.rate, 1, c.tones)), { sampleRateHz: c.rate });
    assert.ok(Math.abs(out.length / 2 - 24000) <= 1, `${c.rate}: ${out.length / 2} samples for 1 s`);
    const kept = amplitude(steady(out), 24000, c.keep);
    assert.ok(Math.abs(db(kept / 0.4)) < 0.1, `${c.rate}: ${c.keep} Hz at ${db(kept / 0.4).toFixed(3)} dB`);
    for (const hz of c.silent) {
      const level = db(amplitude(steady(out), 24000, hz) / 0.4);
      assert.ok(level < -70, `${c.rate}: ${hz} Hz at ${level.toFixed(1)} dB`);
    }
  }
});

test('WAV files of any common format, and raw PCM of any channel count, become 24 kHz mono', async () => {
  const second = tone(22050, 1, [[1000, 0.5]], 2);
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nimbel-wav-')), 'answer.wav');
  fs.writeFileSync(file, wav(second, 22050, 2, 's16'));
  const streamed = wav(tone(44100, 1, [[1000, 0.5]], 1), 44100, 1, 'f32');
  const cases = [
    ['a WAV file path, 22050 Hz stereo s16', file],
    ['WAV bytes, 48 kHz 24-bit', wav(tone(48000, 1, [[1000, 0.5]]), 48000, 1, 's24')],
    ['WAV bytes, 16 kHz 8-bit', wav(tone(16000, 1, [[1000, 0.5]]), 16000, 1, 'u8'), 0.05],
    ['a WAV stream in odd chunks, 44.1 kHz float', Readable.from([streamed.subarray(0, 7), streamed.subarray(7, 1001), streamed.subarray(1001)])],
    ['raw 24 kHz s16 stereo', s16(tone(24000, 1, [[1000, 0.5]], 2)), 0.01, { channels: 2 }],
    ['raw 24 kHz s16 mono, as sent', s16(tone(24000, 1, [[1000, 0.5]])), 0.01],
  ];
  for (const [name, input, tolerance = 0.01, raw] of cases) {
    const out = await convert(input, raw);
    assert.ok(Math.abs(out.length / 2 - 24000) <= 1, `${name}: ${out.length / 2} samples`);
    const level = amplitude(steady(out), 24000, 1000);
    assert.ok(Math.abs(level - 0.5) < tolerance, `${name}: level ${level}`);
  }
  await assert.rejects(convert(Buffer.concat([wav(new Float64Array(4), 8000, 1, 's16').subarray(0, 20), Buffer.from([7, 0]), Buffer.alloc(30)])), /unsupported WAV format/);
});

test('the WAV writer keeps its header up to date as chunks arrive', async () => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nimbel-wav-')), 'rec.wav');
  const writer = capture.createWavWriter(file);
  const header = () => {
    const bytes = fs.readFileSync(file);
    return { riff: bytes.readUInt32LE(4), data: bytes.readUInt32LE(40), length: bytes.length };
  };
  for (const [i, size] of [[1, 3200], [2, 640], [3, 3200]].entries()) {
    await new Promise((resolve, reject) => writer.write(Buffer.alloc(size[1], i + 1), (e) => (e ? reject(e) : resolve())));
    const expected = [3200, 3840, 7040][i];
    assert.deepStrictEqual(header(), { riff: 36 + expected, data: expected, length: 44 + expected });
  }
  await new Promise((resolve) => writer.end(resolve));
  assert.strictEqual(header().data, 7040);
});
