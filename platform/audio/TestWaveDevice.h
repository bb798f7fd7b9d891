// Wave devices for tests: no sound server, every activation and write
// recorded, captured blocks delivered by the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WaveDevice.h"

namespace hx {

/// Counts openings and closings; failOpen makes the next activations fail
/// with that message (empty: they succeed).
template <typename Device>
class TTestWaveDevice : public Device {
 public:
  int opens = 0;
  int closes = 0;
  std::string failOpen;

 protected:
  bool DoOpen(std::string& error) override {
    if (!failOpen.empty()) {
      error = failOpen;
      return false;
    }
    ++opens;
    return true;
  }
  void DoClose() override { ++closes; }
};

class TTestWaveIn : public TTestWaveDevice<TunavclWaveInDevice> {
 public:
  /// Delivers one captured block as the backend would: only while active.
  void Deliver(const std::vector<uint8_t>& block) {
    if (active() && onDataAvailable) onDataAvailable(this, block.data(), static_cast<uint32_t>(block.size()));
  }
};

class TTestWaveOut : public TTestWaveDevice<TunavclWaveOutDevice> {
 public:
  /// Every write with bytes, active or not, in order.
  std::vector<std::vector<uint8_t>> writes;
  /// The bytes an open device would have played, in order.
  std::vector<uint8_t> played;

  uint32_t write(const void* data, uint32_t len, int) override {
    if (data == nullptr || len == 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    writes.emplace_back(bytes, bytes + len);
    if (!active()) return 0;
    played.insert(played.end(), bytes, bytes + len);
    return len;
  }
};

}  // namespace hx
