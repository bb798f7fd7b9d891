// Feeds arbitrary bytes to LoadVariant. Any decoded value must encode again and
// decode to the same value; bad input may only raise the middleware's exceptions.
// Decoding under a small budget must end within its caps and, where it
// succeeds, give the same value as decoding with the default limits.
// The same bytes are also decoded in place from a shared block, as list items
// are: that value must equal the copied one, and still do so once the block's
// owner has let it go. Encoding into a block sized in advance must give the
// same bytes as encoding into a stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HxBytes.h"
#include "HxException.h"
#include "HxStream.h"
#include "HxVariant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hx::TMemoryStream input;
  input.WriteBuffer(data, static_cast<int64_t>(size));
  input.SetPosition(0);
  hx::Variant value;
  try {
    value = hx::LoadVariant(input);
  } catch (const hx::Exception&) {
    return 0;
  }
  // Conversions must fail cleanly, never crash.
  try { (void)value.AsString(); } catch (const hx::Exception&) {}
  try { (void)value.AsInt64(); } catch (const hx::Exception&) {}
  try { (void)value.AsBoolean(); } catch (const hx::Exception&) {}

  hx::TMemoryStream output;
  hx::SaveVariant(value, output);
  output.SetPosition(0);
  hx::Variant again = hx::LoadVariant(output);
  if (!(again == value)) std::abort();

  if (hx::EncodedVariantSize(value) != output.Size()) std::abort();
  std::vector<uint8_t> sized(static_cast<size_t>(output.Size()));
  hx::EncodeVariant(value, sized.data(), output.Size());
  if (!sized.empty() && std::memcmp(sized.data(), output.Memory(), sized.size()) != 0) std::abort();

  hx::Variant inPlace;
  {
    hx::ByteBlock block = hx::ByteBlock::Allocate(size);
    if (size > 0) std::memcpy(block.get(), data, size);
    int64_t consumed = -1;
    inPlace = hx::DecodeVariant(block.get(), static_cast<int64_t>(size), block.Share(), &consumed);
    if (consumed != input.Position()) std::abort();
  }
  if (!(inPlace == value)) std::abort();

  hx::THxDecodeBudget budget(hx::THxDecodeLimits{256, 64 * 1024});
  try {
    input.SetPosition(0);
    if (!(hx::LoadVariant(input, &budget) == value)) std::abort();
  } catch (const hx::EDecodeLimitError&) {
  }
  if (budget.Elements() > 256 || budget.Bytes() > 64 * 1024) std::abort();
  return 0;
}
