/*
 * Measures a voice signal against its original with a radix-2 FFT. FrameSpectra cuts
 * half-overlapping Hann frames, and ActiveFrames keeps those near the loudest. LongTermSpectrum
 * averages the kept frames, and both BandEnergyShare and Bandwidth read that average. BestLag
 * finds a delay by FFT cross-correlation. LogSpectralDistance uses BestLag twice, once for the
 * whole signal and again per second, then applies a least-squares gain before comparing frame
 * spectra bin by bin. Resample is a direct windowed-sinc filter, beside conversions of sample
 * formats.
 */
#include "VoiceMeasures.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

namespace lumora::bench {

namespace {

using TComplex = std::complex<double>;

/// In-place radix-2 FFT; a.size() is a power of two. inverse: without the
/// 1/N scaling.
void Fft(std::vector<TComplex>& a, bool inverse) {
  const size_t n = a.size();
  assert(n > 0 && (n & (n - 1)) == 0);
  // Bit-reversal permutation: j follows i's bit-reversed index by adding one with the carry
  // running from the top bit down; swapping only when i < j moves each pair once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterflies of size 2, 4, up to n; the sign of the angle picks the forward or the inverse
  // twiddle.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const TComplex step(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      TComplex w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const TComplex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

std::vector<double> Hann(size_t n) {
  std::vector<double> w(n);
  // Dividing by n rather than n - 1 gives the periodic window.
  for (size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
  return w;
}

/// The power spectra of x's whole frames (FrameLength(rate) samples, Hann
/// window, half-frame hop). Only a signal shorter than one frame is padded
/// with zeros: a cut-off tail would add the spread of its edge to every bin.
std::vector<std::vector<double>> FrameSpectra(const TSignal& x, int rate) {
  const size_t n = FrameLength(rate);
  const std::vector<double> window = Hann(n);
  std::vector<std::vector<double>> spectra;
  std::vector<TComplex> buffer(n);
  // Only whole frames, except that a non-empty signal shorter than one frame still gives one
  // zero-padded frame; an empty signal gives none.
  for (size_t start = 0; start + n <= x.size() || (start == 0 && !x.empty()); start += n / 2) {
    for (size_t i = 0; i < n; ++i) buffer[i] = start + i < x.size() ? window[i] * x[start + i] : 0.0;
    Fft(buffer, false);
    std::vector<double> power(n / 2 + 1);
    // Bins 0..n/2 only: the input is real, so the upper half mirrors these.
    for (size_t k = 0; k <= n / 2; ++k) power[k] = std::norm(buffer[k]);
    spectra.push_back(std::move(power));
  }
  return spectra;
}

double Sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

/// Which frames are active: within rangeDb of the loudest frame.
std::vector<bool> ActiveFrames(const std::vector<std::vector<double>>& spectra, double rangeDb) {
  double loudest = 0;
  for (const auto& s : spectra) loudest = std::max(loudest, Sum(s));
  std::vector<bool> active;
  // For 40 dB the threshold is a ten-thousandth of the loudest frame's power.
  const double threshold = loudest * std::pow(10.0, -rangeDb / 10);
  // All-silent spectra give no active frame.
  for (const auto& s : spectra) active.push_back(loudest > 0 && Sum(s) >= threshold);
  return active;
}

}  // namespace

size_t FrameLength(int rate) {
  // At 16 kHz, wanted is 512; n doubles while n * 1.5 < 512, so 256 (384 < 512) becomes 512 and
  // stops. The result is the smallest power of two above two thirds of wanted.
  const double wanted = rate * kFrameMillis / 1000;
  size_t n = 16;
  while (static_cast<double>(n) * 1.5 < wanted) n <<= 1;
  return n;
}

std::vector<double> LongTermSpectrum(const TSignal& x, int rate, double activeRangeDb) {
  const std::vector<std::vector<double>> spectra = FrameSpectra(x, rate);
  std::vector<double> mean(FrameLength(rate) / 2 + 1, 0.0);
  const std::vector<bool> active = ActiveFrames(spectra, activeRangeDb);
  size_t counted = 0;
  for (size_t m = 0; m < spectra.size(); ++m) {
    if (!active[m]) continue;
    for (size_t k = 0; k < mean.size(); ++k) mean[k] += spectra[m][k];
    ++counted;
  }
  // With no active frame the mean stays all zero.
  if (counted > 0)
    for (double& p : mean) p /= static_cast<double>(counted);
  return mean;
}

double BandEnergyShare(const TSignal& x, int rate, double loHz, double hiHz) {
  const std::vector<double> spectrum = LongTermSpectrum(x, rate);
  // 16000 / 512 = 31.25 Hz per bin.
  const double binHz = static_cast<double>(rate) / static_cast<double>(FrameLength(rate));
  double band = 0, all = 0;
  for (size_t k = 0; k < spectrum.size(); ++k) {
    const double hz = static_cast<double>(k) * binHz;
    all += spectrum[k];
    // Both ends are inclusive, so with hiHz = rate / 2 the Nyquist bin counts.
    if (hz >= loHz && hz <= hiHz) band += spectrum[k];
  }
  return all > 0 ? band / all : 0.0;
}

double Bandwidth(const TSignal& x, int rate, double dropDb) {
  const std::vector<double> spectrum = LongTermSpectrum(x, rate);
  const double binHz = static_cast<double>(rate) / static_cast<double>(FrameLength(rate));
  // At 31.25 Hz per bin, a band is lround(8.0) = 8 bins.
  const size_t perBand = std::max<size_t>(1, static_cast<size_t>(std::lround(250.0 / binHz)));
  std::vector<double> bands;
  for (size_t k = 0; k < spectrum.size(); k += perBand) {
    const size_t end = std::min(spectrum.size(), k + perBand);
    double sum = 0;
    for (size_t i = k; i < end; ++i) sum += spectrum[i];
    // The last band may be shorter; the mean, not the sum, keeps it comparable.
    bands.push_back(sum / static_cast<double>(end - k));
  }
  const double strongest = bands.empty() ? 0.0 : *std::max_element(bands.begin(), bands.end());
  if (strongest <= 0) return 0.0;
  const double threshold = strongest * std::pow(10.0, -dropDb / 10);
  // The search runs from the top band down, so the first band at the threshold is the highest.
  for (size_t b = bands.size(); b-- > 0;) {
    if (bands[b] < threshold) continue;
    // The top of the band's strongest bin: a tone counts up to where it is.
    const size_t first = b * perBand, end = std::min(spectrum.size(), first + perBand);
    // A band whose mean reaches the threshold has at least one bin that does. For example, if bins
    // 160..167 form the band and bin 163 is the last above, the result is 163 * 31.25 = 5093.75
    // Hz.
    size_t top = first;
    for (size_t i = first; i < end; ++i)
      if (spectrum[i] >= threshold) top = i;
    return static_cast<double>(top) * binHz;
  }
  return 0.0;
}

long BestLag(const TSignal& original, const TSignal& received, long maxLag) {
  if (original.empty() || received.empty()) return 0;
  // At least the sum of the lengths, so the circular correlation's positive and negative lags do
  // not overlap.
  const size_t n = PowerOfTwoAtLeast(original.size() + received.size());
  std::vector<TComplex> a(n), b(n);
  for (size_t i = 0; i < original.size(); ++i) a[i] = original[i];
  for (size_t i = 0; i < received.size(); ++i) b[i] = received[i];
  Fft(a, false);
  Fft(b, false);
  // c[lag] = sum_i original[i] * received[i + lag]: the spectrum of the
  // received times the conjugate of the original's.
  for (size_t k = 0; k < n; ++k) a[k] = b[k] * std::conj(a[k]);
  Fft(a, true);
  long best = 0;
  // The comparison is strict, so among equal values the most negative lag wins.
  double bestValue = -1;
  for (long lag = -maxLag; lag <= maxLag; ++lag) {
    // Lags at which the two signals do not overlap at all are skipped.
    if (lag <= -static_cast<long>(original.size()) || lag >= static_cast<long>(received.size())) continue;
    // Negative lags sit at the end of the circular result: lag -3 is a[n - 3].
    const size_t index = lag >= 0 ? static_cast<size_t>(lag) : n - static_cast<size_t>(-lag);
    const double value = a[index].real();
    if (value > bestValue) {
      bestValue = value;
      best = lag;
    }
  }
  return best;
}

double LogSpectralDistance(const TSignal& original, const TSignal& received, int rate, long maxLag) {
  // The received copy, shifted into place second by second (around the lag
  // of the whole) and brought to the original's level.
  const long lag = BestLag(original, received, maxLag);
  const size_t segment = static_cast<size_t>(rate);
  // At 16 kHz this is 1280 samples.
  const long slack = static_cast<long>(kSegmentSlackMillis * rate / 1000);
  TSignal aligned(original.size(), 0.0f);
  auto at = [&](long j) { return j >= 0 && j < static_cast<long>(received.size()) ? received[static_cast<size_t>(j)] : 0.0f; };
  for (size_t start = 0; start < original.size(); start += segment) {
    const size_t end = std::min(original.size(), start + segment);
    const TSignal piece(original.begin() + static_cast<long>(start), original.begin() + static_cast<long>(end));
    // The received stretch from `from` on, slack to either side of the
    // whole's lag: piece[i] ~ window[i + local].
    const long from = static_cast<long>(start) + lag - slack;
    TSignal window;
    // The window holds the segment's length plus 2 * slack; samples outside received read as zero
    // through at.
    for (long j = from; j < static_cast<long>(end) + lag + slack; ++j) window.push_back(at(j));
    // The window starts slack before the whole's lag, so local = slack means this second has the
    // same delay as the whole.
    const long local = BestLag(piece, window, 2 * slack);
    for (size_t i = start; i < end; ++i) aligned[i] = at(from + static_cast<long>(i - start) + local);
  }
  double cross = 0, own = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    cross += static_cast<double>(aligned[i]) * original[i];
    own += static_cast<double>(aligned[i]) * aligned[i];
  }
  // The least-squares gain; it falls back to 1 when the aligned copy is silent or correlates
  // negatively.
  const double gain = own > 0 && cross > 0 ? cross / own : 1.0;
  for (float& v : aligned) v = static_cast<float>(v * gain);

  const std::vector<std::vector<double>> p = FrameSpectra(original, rate);
  const std::vector<std::vector<double>> q = FrameSpectra(aligned, rate);
  const std::vector<bool> active = ActiveFrames(p, 40.0);
  double strongest = 0;
  for (const auto& s : p) strongest = std::max(strongest, *std::max_element(s.begin(), s.end()));
  if (strongest <= 0) return 0.0;
  const double floor = strongest * 1e-8;  // 80 dB down
  const double binHz = static_cast<double>(rate) / static_cast<double>(FrameLength(rate));
  // At 31.25 Hz per bin, ceil(1.6) = 2, so the first bin is 62.5 Hz.
  const size_t lo = static_cast<size_t>(std::ceil(50.0 / binHz));
  // The bin of the original's bandwidth, capped at the Nyquist bin (256 at 512 samples).
  const size_t hi = std::min(p.front().size() - 1, static_cast<size_t>(Bandwidth(original, rate) / binHz));
  if (hi < lo) return 0.0;
  double total = 0;
  size_t frames = 0;
  // aligned has the original's length, so both lists have the same number of frames.
  for (size_t m = 0; m < p.size() && m < q.size(); ++m) {
    if (!active[m]) continue;
    double squares = 0;
    for (size_t k = lo; k <= hi; ++k) {
      // The floor keeps log10 finite when either spectrum is zero.
      const double d = 10 * std::log10(std::max(p[m][k], floor)) - 10 * std::log10(std::max(q[m][k], floor));
      squares += d * d;
    }
    total += std::sqrt(squares / static_cast<double>(hi - lo + 1));
    ++frames;
  }
  return frames > 0 ? total / static_cast<double>(frames) : 0.0;
}

TSignal Resample(const TSignal& x, int inRate, int outRate) {
  if (inRate == outRate || x.empty()) return x;
  // For 3600 to 16000 Hz the cutoff is 1620 Hz, fc = 0.45, and halfWidth = 16 / 0.9, about 17.8
  // input samples.
  const double cutoff = 0.45 * std::min(inRate, outRate);  // hertz
  const double fc = cutoff / inRate;                       // cycles per input sample
  // Sixteen zero crossings of the sinc on each side.
  const double halfWidth = 16.0 / (2 * fc);
  // The output length is truncated, so a partial last sample is dropped.
  const size_t outCount = static_cast<size_t>(static_cast<double>(x.size()) * outRate / inRate);
  TSignal y(outCount);
  for (size_t n = 0; n < outCount; ++n) {
    // Output sample n's position measured in input samples.
    const double center = static_cast<double>(n) * inRate / outRate;
    const long first = static_cast<long>(std::ceil(center - halfWidth));
    const long last = static_cast<long>(std::floor(center + halfWidth));
    double sum = 0;
    // Taps before the start or past the end of x are left out, which counts them as zero.
    for (long k = std::max(first, 0L); k <= last && k < static_cast<long>(x.size()); ++k) {
      const double t = static_cast<double>(k) - center;
      const double arg = 2 * fc * t;
      const double sinc = arg == 0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
      const double u = (t + halfWidth) / (2 * halfWidth);  // 0..1 across the window
      const double blackman = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) + 0.08 * std::cos(4 * std::numbers::pi * u);
      // The factor 2 * fc gives the low-pass a gain of about one at 0 Hz.
      sum += x[static_cast<size_t>(k)] * 2 * fc * sinc * blackman;
    }
    y[n] = static_cast<float>(sum);
  }
  return y;
}

TSignal FromPcm16(const std::vector<int16_t>& pcm) {
  TSignal x(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) x[i] = static_cast<float>(pcm[i] / 32768.0);
  return x;
}

std::vector<int16_t> ToPcm16(const TSignal& x) {
  std::vector<int16_t> pcm(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(static_cast<double>(x[i]), -1.0, 32767.0 / 32768) * 32768));
  return pcm;
}

TSignal FromUnsigned8(const std::vector<uint8_t>& samples) {
  TSignal x(samples.size());
  // 128 is zero: 0 maps to -1 and 255 to about 0.992.
  for (size_t i = 0; i < samples.size(); ++i) x[i] = static_cast<float>((samples[i] - 128) / 128.0);
  return x;
}

}  // namespace lumora::bench
