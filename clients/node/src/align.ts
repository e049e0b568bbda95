// Aligned PCM: every source's output starts at the same instant (the first stamped frame of the
// capture), placed by the frames' captureTimeMs. A source that starts later begins with silence,
// and a hole (dropped frames, a paused source) is silence. Small disagreements between stamps and
// sample counts (a few ms) are left alone, so that steady audio is never cut or padded.
const SAMPLES_PER_MS = 16; // frames are 16 kHz
const TOLERANCE_SAMPLES = 5 * SAMPLES_PER_MS;

/** The instant every aligned output of one capture starts at. */
export class AlignmentOrigin {
  originMs: number | undefined;
}

/** Places one source's frames on the capture's timeline. */
export class AlignedTrack {
  private writtenSamples = 0;

  constructor(private readonly origin: AlignmentOrigin) {}

  /**
   * The bytes to append for a frame: silence before it when it starts later than what was
   * written, and only its part after what was written when it overlaps. Frames without a stamp
   * follow on directly, with `missingSamples` of silence for a gap.
   */
  place(bytes: Buffer, captureTimeMs: number | undefined, missingSamples: number): Buffer[] {
    const samples = bytes.length >> 1;
    if (captureTimeMs === undefined || this.origin.originMs === undefined) {
      this.writtenSamples += missingSamples + samples;
      return missingSamples > 0 ? [Buffer.alloc(missingSamples * 2), bytes] : [bytes];
    }
    const position = Math.round((captureTimeMs - this.origin.originMs) * SAMPLES_PER_MS);
    const ahead = position - this.writtenSamples;
    if (ahead > TOLERANCE_SAMPLES) {
      this.writtenSamples += ahead + samples;
      return [Buffer.alloc(ahead * 2), bytes];
    }
    if (ahead < -TOLERANCE_SAMPLES) {
      const overlap = Math.min(samples, -ahead);
      this.writtenSamples += samples - overlap;
      return overlap < samples ? [bytes.subarray(overlap * 2)] : [];
    }
    this.writtenSamples += samples;
    return [bytes];
  }
}
