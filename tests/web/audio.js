// Two renders of a song held against each other, as a listener would: the loudness over time
// (the envelope: RMS in 10 ms frames) and the pitch classes over time (chroma: the power of a
// 4096-point spectrum every 1024 samples, 60 Hz to 5 kHz, folded into the twelve semitones and
// normalised each frame), each as a Pearson correlation. A render's score against another is
// the lower of the two: a render a semitone off keeps its envelope and loses its chroma, one
// 50 ms late keeps most of its chroma and loses its envelope.
'use strict';

// In place, radix 2.
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const half = len / 2, a = -2 * Math.PI / len;
    for (let k = 0; k < half; ++k) {
      const wr = Math.cos(a * k), wi = Math.sin(a * k);
      for (let i = k; i < n; i += len) {
        const j = i + half;
        const vr = re[j] * wr - im[j] * wi, vi = re[j] * wi + im[j] * wr;
        re[j] = re[i] - vr;
        im[j] = im[i] - vi;
        re[i] += vr;
        im[i] += vi;
      }
    }
  }
}

function envelope(x, rate) {
  const hop = Math.round(rate / 100), out = [];
  for (let i = 0; i + hop <= x.length; i += hop) {
    let s = 0;
    for (let k = i; k < i + hop; ++k) s += x[k] * x[k];
    out.push(Math.sqrt(s / hop));
  }
  return out;
}

function chroma(x, rate) {
  const size = 4096, hop = 1024;
  const window = Float64Array.from({ length: size }, (_, i) => 0.5 - 0.5 * Math.cos(2 * Math.PI * i / size));
  const pitchClass = new Int8Array(size / 2).fill(-1);
  for (let bin = 1; bin < size / 2; ++bin) {
    const f = bin * rate / size;
    if (f >= 60 && f <= 5000) pitchClass[bin] = ((Math.round(12 * Math.log2(f / 440)) % 12) + 12) % 12;
  }
  const frames = [];
  const re = new Float64Array(size), im = new Float64Array(size);
  for (let i = 0; i + size <= x.length; i += hop) {
    for (let k = 0; k < size; ++k) {
      re[k] = x[i + k] * window[k];
      im[k] = 0;
    }
    fft(re, im);
    const c = new Float64Array(12);
    for (let bin = 1; bin < size / 2; ++bin)
      if (pitchClass[bin] >= 0) c[pitchClass[bin]] += re[bin] * re[bin] + im[bin] * im[bin];
    frames.push(c);
  }
  return frames;
}

function pearson(a, b) {
  const n = Math.min(a.length, b.length);
  let ma = 0, mb = 0;
  for (let i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  let ab = 0, aa = 0, bb = 0;
  for (let i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) ** 2;
    bb += (b[i] - mb) ** 2;
  }
  return ab / Math.sqrt(aa * bb);
}

// The chroma of the frames where both renders sound (above a ten-thousandth of their loudest).
function chromaCorrelation(a, b) {
  const n = Math.min(a.length, b.length);
  const energy = (c) => c.reduce((s, v) => s + v, 0);
  const ea = a.slice(0, n).map(energy), eb = b.slice(0, n).map(energy);
  const floorA = Math.max(...ea) * 1e-4, floorB = Math.max(...eb) * 1e-4;
  const va = [], vb = [];
  for (let i = 0; i < n; ++i) {
    if (ea[i] < floorA || eb[i] < floorB) continue;
    const na = Math.hypot(...a[i]), nb = Math.hypot(...b[i]);
    for (let k = 0; k < 12; ++k) {
      va.push(a[i][k] / na);
      vb.push(b[i][k] / nb);
    }
  }
  return pearson(va, vb);
}

// The features of a mono render, worked out once for every comparison with it.
function features(x, rate) {
  return { envelope: envelope(x, rate), chroma: chroma(x, rate) };
}

// {envelope, chroma, score} of two renders' features.
function compare(a, b) {
  const e = pearson(a.envelope, b.envelope), c = chromaCorrelation(a.chroma, b.chroma);
  return { envelope: e, chroma: c, score: Math.min(e, c) };
}

// The mono samples (the channels' mean) of a 16-bit PCM WAV file's bytes.
function wavMono(bytes) {
  let at = 12, channels = 2;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4), n = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') channels = bytes.readUInt16LE(at + 10);
    if (id === 'data') {
      const frames = Math.floor(n / (2 * channels)), x = new Float32Array(frames);
      for (let i = 0; i < frames; ++i) {
        let s = 0;
        for (let c = 0; c < channels; ++c) s += bytes.readInt16LE(at + 8 + 2 * (i * channels + c));
        x[i] = s / channels / 32768;
      }
      return x;
    }
    at += 8 + n + (n & 1);
  }
  throw new Error('no data chunk in the WAV file');
}

module.exports = { features, compare, wavMono };
