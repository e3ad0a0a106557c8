// Bytes of heap the process has allocated and not freed, as its allocator
// counts them: the sanitizers' allocator in their builds, glibc's otherwise.
// For tests that check that a long run does not keep growing the heap.
//
//   const size_t before = HeapInUse();
//   ... a minute of traffic ...
//   EXPECT_LT(HeapInUse() - before, 512 * 1024);
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_HEAP_OF_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_HEAP_OF_SANITIZER 1
#endif
#endif

#ifdef QUORVEL_HEAP_OF_SANITIZER
extern "C" size_t __sanitizer_get_current_allocated_bytes();
inline size_t HeapInUse() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
#include <malloc.h>
inline size_t HeapInUse() {
    return mallinfo2().uordblks;
}
#endif
