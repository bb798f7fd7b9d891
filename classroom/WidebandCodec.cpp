/*
 * Wraps an Opus encoder and decoder at kWidebandSampleRate, mono, one 20 ms frame per packet; each
 * owns its library state through a unique_ptr whose deleter destroys it. Setup failures throw
 * through CodecFailed, per-frame failures come back as an empty optional.
 */
#include "WidebandCodec.h"

#include <opus.h>

#include <stdexcept>
#include <string>

namespace lumora {

namespace {

// Adds Opus's text for the error code, so the exception names both the failing step and the
// reason.
[[noreturn]] void CodecFailed(const char* what, int error) {
  throw std::runtime_error(std::string("Opus ") + what + ": " + opus_strerror(error));
}

}  // namespace

// ---- Encoder -------------------------------------------------------------------------------

void TWidebandEncoder::TFree::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

// Each setting runs only if the ones before it succeeded, and error keeps the code of the first
// failure.
TWidebandEncoder::TWidebandEncoder(int bitRate) {
  int error = OPUS_OK;
  FEncoder.reset(opus_encoder_create(kWidebandSampleRate, 1, OPUS_APPLICATION_VOIP, &error));
  // Either an error code or a null encoder alone means setup failed.
  if (error != OPUS_OK || !FEncoder) CodecFailed("encoder", error);
  OpusEncoder* e = FEncoder.get();
  // Speech in wideband at a constant-quality variable rate; complexity 5
  // keeps the console's CPU low while talking with little loss of quality.
  if ((error = opus_encoder_ctl(e, OPUS_SET_BITRATE(bitRate))) != OPUS_OK ||
      (error = opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE))) != OPUS_OK ||
      (error = opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND))) != OPUS_OK ||
      (error = opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(5))) != OPUS_OK)
    CodecFailed("encoder settings", error);
}

TWidebandEncoder::~TWidebandEncoder() = default;

std::optional<std::vector<uint8_t>> TWidebandEncoder::Encode(std::span<const int16_t> pcm) {
  if (pcm.size() != static_cast<size_t>(kWidebandFrameSamples)) return std::nullopt;
  // The buffer starts at the largest allowed packet and is cut down to the length Opus wrote.
  std::vector<uint8_t> packet(kMaxOpusPacketBytes);
  const opus_int32 length = opus_encode(FEncoder.get(), pcm.data(), kWidebandFrameSamples, packet.data(),
                                        static_cast<opus_int32>(packet.size()));
  // A negative length is an Opus error code; no packet is returned then.
  if (length <= 0) return std::nullopt;
  packet.resize(static_cast<size_t>(length));
  return packet;
}

// ---- Decoder -------------------------------------------------------------------------------

void TWidebandDecoder::TFree::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

TWidebandDecoder::TWidebandDecoder() {
  int error = OPUS_OK;
  FDecoder.reset(opus_decoder_create(kWidebandSampleRate, 1, &error));
  if (error != OPUS_OK || !FDecoder) CodecFailed("decoder", error);
}

TWidebandDecoder::~TWidebandDecoder() = default;

std::optional<std::vector<int16_t>> TWidebandDecoder::Decode(std::span<const uint8_t> opus) {
  // Checking the size first keeps the cast to opus_int32 in range and keeps anything longer than
  // kMaxOpusPacketBytes away from the library.
  if (opus.empty() || opus.size() > static_cast<size_t>(kMaxOpusPacketBytes)) return std::nullopt;
  const auto length = static_cast<opus_int32>(opus.size());
  // The packet's own table of contents says how long it plays; anything but
  // one 20 ms frame is refused before the codec sees it.
  if (opus_packet_get_nb_samples(opus.data(), length, kWidebandSampleRate) != kWidebandFrameSamples)
    return std::nullopt;
  std::vector<int16_t> pcm(kWidebandFrameSamples);
  // The last argument 0 decodes the packet itself, not forward error correction data carried in
  // it.
  const int samples = opus_decode(FDecoder.get(), opus.data(), length, pcm.data(), kWidebandFrameSamples, 0);
  if (samples != kWidebandFrameSamples) return std::nullopt;
  return pcm;
}

std::vector<int16_t> TWidebandDecoder::Conceal() {
  std::vector<int16_t> pcm(kWidebandFrameSamples);
  // A null packet asks Opus to conceal one frame from the decoder's history.
  const int samples = opus_decode(FDecoder.get(), nullptr, 0, pcm.data(), kWidebandFrameSamples, 0);
  // The codec conceals without data; should it ever fail, silence stands in.
  if (samples != kWidebandFrameSamples) std::fill(pcm.begin(), pcm.end(), int16_t{0});
  return pcm;
}

// Clears the decoder's history so decoding and concealment start afresh; the ctl's result is not
// checked.
void TWidebandDecoder::Reset() { opus_decoder_ctl(FDecoder.get(), OPUS_RESET_STATE); }

}  // namespace lumora
