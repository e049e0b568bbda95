// A streaming windowed-sinc resampler (Kaiser window, polyphase) for voice input: any rate to
// the process's 24000 Hz. Passband flat to 90 % of the lower Nyquist frequency, at least 80 dB of
// rejection from that Nyquist frequency on, so nothing above it folds back into the speech.
const STOPBAND_DB = 80;
const PASSBAND_EDGE = 0.9; // of the lower of the two Nyquist frequencies
const MAX_PHASES = 4096;

function gcd(a: number, b: number): number {
  while (b !== 0) [a, b] = [b, a % b];
  return a;
}

// Zeroth-order modified Bessel function of the first kind, for the Kaiser window.
function besselI0(x: number): number {
  let sum = 1;
  let term = 1;
  for (let k = 1; k < 50; k++) {
    term *= (x / (2 * k)) ** 2;
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

/** The output rate as `up`/`down` times the input rate, with at most MAX_PHASES phases. */
function ratio(inRateHz: number, outRateHz: number): [number, number] {
  const divisor = gcd(outRateHz, inRateHz);
  let up = outRateHz / divisor;
  let down = inRateHz / divisor;
  if (up > MAX_PHASES) {
    // An unusual pair of rates: the nearest ratio with few phases (a pitch error below 1e-6).
    down = Math.round((down * MAX_PHASES) / up);
    up = MAX_PHASES;
  }
  return [up, down];
}

export class Resampler {
  private readonly up: number;
  private readonly down: number;
  private readonly halfTaps: number;
  private readonly phases: Float64Array[];
  // Input not yet fully used; `history[0]` is input sample number `historyStart`.
  private history: Float64Array;
  private historyLength: number;
  private historyStart: number;
  private inputCount = 0;
  private nextOutput = 0;

  constructor(
    readonly inRateHz: number,
    readonly outRateHz: number,
  ) {
    if (!(Number.isInteger(inRateHz) && inRateHz > 0 && Number.isInteger(outRateHz) && outRateHz > 0)) {
      throw new RangeError('sample rates are whole numbers of Hz above 0');
    }
    [this.up, this.down] = ratio(inRateHz, outRateHz);
    const scale = Math.min(1, this.up / this.down); // the lower Nyquist, relative to the input's
    const transition = (1 - PASSBAND_EDGE) * 0.5 * scale; // cycles per input sample
    const cutoff = ((1 + PASSBAND_EDGE) / 2) * 0.5 * scale;
    const taps = Math.ceil((STOPBAND_DB - 7.95) / (14.36 * transition));
    this.halfTaps = Math.ceil(taps / 2);
    const beta = 0.1102 * (STOPBAND_DB - 8.7);
    const i0Beta = besselI0(beta);
    this.phases = [];
    for (let phase = 0; phase < this.up; phase++) {
      const coefficients = new Float64Array(2 * this.halfTaps);
      let sum = 0;
      for (let j = 0; j < coefficients.length; j++) {
        // Distance in input samples from the output instant to input sample (base - halfTaps + 1 + j).
        const tau = phase / this.up + this.halfTaps - 1 - j;
        const x = 2 * cutoff * tau;
        const sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
        const edge = tau / this.halfTaps;
        const window = Math.abs(edge) >= 1 ? 0 : besselI0(beta * Math.sqrt(1 - edge * edge)) / i0Beta;
        coefficients[j] = 2 * cutoff * sinc * window;
        sum += coefficients[j]!;
      }
      for (let j = 0; j < coefficients.length; j++) coefficients[j]! /= sum; // unity gain at 0 Hz
      this.phases.push(coefficients);
    }
    // Silence before the first sample.
    this.history = new Float64Array(4 * this.halfTaps + 1024);
    this.historyLength = this.halfTaps - 1;
    this.historyStart = -(this.halfTaps - 1);
  }

  /** Resamples the next input samples; returns what can be computed so far. */
  process(input: Float32Array | Float64Array): Float64Array {
    this.append(input);
    this.inputCount += input.length;
    return this.drain(this.inputCount);
  }

  /** The rest of the output, after the last input sample (the filter's tail over silence). */
  flush(): Float64Array {
    const total = Math.ceil((this.inputCount * this.up) / this.down);
    this.append(new Float64Array(this.halfTaps + 1));
    return this.drain(this.inputCount, total);
  }

  private append(input: ArrayLike<number>): void {
    if (this.historyLength + input.length > this.history.length) {
      const grown = new Float64Array(Math.max(2 * this.history.length, this.historyLength + input.length));
      grown.set(this.history.subarray(0, this.historyLength));
      this.history = grown;
    }
    this.history.set(input as ArrayLike<number>, this.historyLength);
    this.historyLength += input.length;
  }

  private drain(available: number, limit = Infinity): Float64Array {
    const out: number[] = [];
    const taps = 2 * this.halfTaps;
    for (;;) {
      if (this.nextOutput >= limit) break;
      const position = this.nextOutput * this.down;
      const base = Math.floor(position / this.up);
      const first = base - this.halfTaps + 1;
      if (limit === Infinity && first + taps > available) break;
      if (first + taps > this.historyStart + this.historyLength) break;
      const coefficients = this.phases[position % this.up]!;
      let sum = 0;
      const offset = first - this.historyStart;
      for (let j = 0; j < taps; j++) sum += coefficients[j]! * this.history[offset + j]!;
      out.push(sum);
      this.nextOutput++;
    }
    // Drop input that no later output needs.
    const firstNeeded = Math.floor((this.nextOutput * this.down) / this.up) - this.halfTaps + 1;
    const drop = Math.max(0, firstNeeded - this.historyStart);
    if (drop > 0) {
      this.history.copyWithin(0, drop, this.historyLength);
      this.historyLength -= drop;
      this.historyStart += drop;
    }
    return Float64Array.from(out);
  }
}
