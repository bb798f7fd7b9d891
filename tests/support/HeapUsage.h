// The bytes the process's allocator has handed out and not taken back, for
// tests that check that input from a peer does not make us allocate: the
// sanitizer allocator's figure in sanitized builds, glibc's otherwise.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMORA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMORA_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef LUMORA_SANITIZER_ALLOCATOR
// From the sanitizer runtime's allocator interface (gcc does not install the
// header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lumora_test {

/// Bytes allocated and not yet freed, process-wide (all threads).
inline int64_t HeapInUse() {
#ifdef LUMORA_SANITIZER_ALLOCATOR
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace lumora_test
