// Objective measures of a voice stream, for the benchmarks and the tests that
// compare what a listener hears with what the speaker said: how far up the
// spectrum the sound reaches, how much of its energy lies in a band, and the
// log-spectral distance between an original and a received copy after
// aligning the two.
//
// Signals are mono samples in -1..1 at a stated rate. All spectra are power
// spectra of frames of kFrameMillis (about 32 ms: 512 samples at 16 kHz)
// under a Hann window, advanced by half a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumora::bench {

using TSignal = std::vector<float>;

/// The frame of the spectra in milliseconds; the frame length is the power
/// of two nearest to it at the signal's rate.
constexpr double kFrameMillis = 32.0;

/// Samples of a frame at rate (a power of two, about kFrameMillis).
size_t FrameLength(int rate);

/// The long-term power spectrum: the mean of the frames' power spectra,
/// FrameLength(rate) / 2 + 1 bins from 0 Hz to rate / 2. Frames quieter than
/// the loudest by more than activeRangeDb do not count (the pauses between
/// words would otherwise weigh as much as the words).
std::vector<double> LongTermSpectrum(const TSignal& x, int rate, double activeRangeDb = 40.0);

/// The share (0..1) of the signal's energy between loHz and hiHz, from its
/// long-term spectrum.
double BandEnergyShare(const TSignal& x, int rate, double loHz, double hiHz);

/// The bandwidth that arrives: the highest frequency at which the long-term
/// spectrum, averaged over bands of 250 Hz, comes within dropDb of its
/// strongest band. 0 for silence.
double Bandwidth(const TSignal& x, int rate, double dropDb = 50.0);

/// The lag (in samples, within +-maxLag) at which received best matches
/// original by cross-correlation: received[i + lag] ~ original[i].
long BestLag(const TSignal& original, const TSignal& received, long maxLag);

/// How far the delay may move from second to second of a received copy
/// (a jitter buffer or a player that grows or shrinks its queue).
constexpr double kSegmentSlackMillis = 80.0;

/// The log-spectral distance in dB between original and received (both at
/// rate), after aligning received with the original (by BestLag for the
/// whole, then each second of the original again by BestLag within
/// kSegmentSlackMillis of that, so that a delay that changes on the way does
/// not count as distortion) and scaling it by the least-squares gain (a
/// change of volume is not a distortion either):
///
///   LSD = 1/M * sum over frames m of
///           sqrt( 1/K * sum over bins k of (10 log10 P(m,k) - 10 log10 Q(m,k))^2 )
///
/// P and Q are the power spectra of frame m of the original and of the
/// received copy (Hann window, kFrameMillis), each floored at 80 dB below the
/// original's strongest bin so that silence in one of them does not count as
/// infinitely far; the K bins run from 50 Hz to the original's Bandwidth()
/// (the band the original occupies); the M frames are those in which the
/// original is active (within 40 dB of its loudest frame). 0 for identical
/// signals; a few dB for a good codec; tens of dB where a band is missing.
double LogSpectralDistance(const TSignal& original, const TSignal& received, int rate, long maxLag);

/// Band-limited resampling from inRate to outRate (a windowed-sinc low-pass
/// at 0.45 of the lower rate, so that nothing folds back).
TSignal Resample(const TSignal& x, int inRate, int outRate);

/// Conversions of sample formats to -1..1 and back.
TSignal FromPcm16(const std::vector<int16_t>& pcm);
std::vector<int16_t> ToPcm16(const TSignal& x);
TSignal FromUnsigned8(const std::vector<uint8_t>& samples);

}  // namespace lumora::bench
