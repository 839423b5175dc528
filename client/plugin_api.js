// Utility functions available to every effect and transformation plugin.
const PI = Math.PI;

// Chosen by the number of arguments given, not by their values.
function random(start, end) {
  if (arguments.length === 0) return Math.random();
  if (arguments.length === 1) return Math.random() * start;
  return start + Math.random() * (end - start);
}

function clamp(val, min, max) {
  return Math.max(min, Math.min(max, val));
}

function lerp(a, b, t) {
  return a + t * (b - a);
}

// Iterative radix-2 transform; the length must be a power of two.
function fft(inputReal, inputImag, inverse) {
  const n = inputReal.length;
  const real = new Float32Array(inputReal);
  const imag = inputImag ? new Float32Array(inputImag) : new Float32Array(n);
  if (n <= 1) return { real: real, imag: imag };

  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      let t = real[i]; real[i] = real[j]; real[j] = t;
      t = imag[i]; imag[i] = imag[j]; imag[j] = t;
    }
  }

  for (let len = 2; len <= n; len <<= 1) {
    const angle = (inverse ? 2 : -2) * Math.PI / len;
    const wRe = Math.cos(angle);
    const wIm = Math.sin(angle);
    for (let i = 0; i < n; i += len) {
      let curRe = 1;
      let curIm = 0;
      for (let k = 0; k < len / 2; k++) {
        const a = i + k;
        const b = a + len / 2;
        const tRe = real[b] * curRe - imag[b] * curIm;
        const tIm = real[b] * curIm + imag[b] * curRe;
        real[b] = real[a] - tRe;
        imag[b] = imag[a] - tIm;
        real[a] += tRe;
        imag[a] += tIm;
        const nextRe = curRe * wRe - curIm * wIm;
        curIm = curRe * wIm + curIm * wRe;
        curRe = nextRe;
      }
    }
  }

  if (inverse) {
    for (let i = 0; i < n; i++) {
      real[i] /= n;
      imag[i] /= n;
    }
  }
  return { real: real, imag: imag };
}

function getMagnitudeSpectrum(frame) {
  const spectrum = fft(frame);
  const half = frame.length / 2;
  const magnitudes = new Float32Array(half);
  for (let i = 0; i < half; i++) {
    const re = spectrum.real[i];
    const im = spectrum.imag[i];
    magnitudes[i] = Math.sqrt(re * re + im * im);
  }
  return magnitudes;
}

function getSawtoothWave(size) {
  const n = size === undefined ? 4096 : size;
  const wave = new Float32Array(n);
  for (let i = 0; i < n; i++) wave[i] = 2 * (i / n) - 1;
  return wave;
}
