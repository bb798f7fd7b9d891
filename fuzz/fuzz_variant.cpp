// Feeds arbitrary bytes to LoadVariant. Any decoded value must encode again and
// decode to the same value; bad input may only raise the middleware's exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
  return 0;
}
