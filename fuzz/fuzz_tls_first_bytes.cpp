// Feeds arbitrary bytes, as a peer's first bytes and what follows, through
// the server's TLS transport on a socket in memory, the way an accepted
// connection reads them under "on" and "required": the first-bytes check, the
// plain pass-through and the start of a TLS session must never crash, hang or
// grow without bound, and must keep their promises:
//   - what the check calls plain reaches the reader unchanged under "on" and
//     is refused under "required", with nothing written back;
//   - what it calls TLS yields no plain bytes (no handshake can finish without
//     a client), and the transport holds no more than a bounded answer.
// The first input byte chooses the mode (bit 0) and how the rest arrives:
// in reads of 1 to 127 bytes (bits 1 to 7), or 0 for the whole at once.
#include <errno.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HxConnectionSocket.h"
#include "HxTls.h"
#include "HxTlsFirstBytes.h"
#include "HxTlsIdentity.h"
#include "HxTlsTransport.h"

namespace {

// The peer's bytes, handed out a read at a time; what is written is counted.
class TMemorySocket final : public hx::TConnectionSocket {
 public:
  TMemorySocket(const uint8_t* data, size_t size, size_t chunk) : FData(data), FSize(size), FChunk(chunk) {}
  int Descriptor() const override { return -1; }
  ssize_t Write(const iovec* buffers, int count) override {
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += buffers[i].iov_len;
    written += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Read(uint8_t* buffer, size_t size) override {
    if (FAt == FSize) return 0;  // the peer closed
    const size_t n = std::min({size, FChunk == 0 ? FSize : FChunk, FSize - FAt});
    std::copy(FData + FAt, FData + FAt + n, buffer);
    FAt += n;
    return static_cast<ssize_t>(n);
  }
  void Shutdown() override {}

  size_t written = 0;

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FChunk;
  size_t FAt = 0;
};

const std::shared_ptr<const hx::TTlsContext>& Context() {
  static const std::shared_ptr<const hx::TTlsContext> context = [] {
    const hx::TTlsIdentity identity = hx::MakeSelfSignedIdentity("fuzz");
    return hx::TTlsContext::Server(identity.certificatePem, identity.privateKeyPem);
  }();
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool required = data[0] & 1;
  const size_t chunk = data[0] >> 1;
  const uint8_t* bytes = data + 1;
  const size_t count = size - 1;

  auto owned = std::make_unique<TMemorySocket>(bytes, count, chunk);
  TMemorySocket* socket = owned.get();
  hx::TTlsTransport transport(std::move(owned), Context(), required);
  std::vector<uint8_t> received;
  uint8_t buffer[10240];
  bool refused = false;
  // Each read consumes input or ends, so this loop is bounded by the input.
  for (size_t reads = 0; reads <= count + 2; ++reads) {
    const ssize_t n = transport.Read(buffer, sizeof buffer);
    if (n > 0) {
      received.insert(received.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    refused = n < 0 && errno == ECONNREFUSED;
    break;
  }
  // A handshake's answer or an alert is all the transport may hold back.
  if (transport.Unsent() > 64 * 1024) std::abort();

  const hx::TFirstBytes kind = hx::ClassifyFirstBytes(bytes, count);
  if (kind == hx::TFirstBytes::Plain) {
    if (required) {
      if (!refused || !received.empty() || socket->written != 0 || transport.Refusal().empty()) std::abort();
    } else if (received != std::vector<uint8_t>(bytes, bytes + count)) {
      std::abort();
    }
  } else if (!received.empty() || refused) {
    // A ClientHello's start (or too few bytes to tell) is never plain.
    std::abort();
  }
  return 0;
}
