// Advice to back a large, not yet touched buffer with transparent huge pages,
// where the OS offers them (Linux with THP in "madvise" or "always" mode).
// Touching fresh memory a 4 KiB page at a time costs a fault and a zeroing
// per page, which dominates cross-products with few rows; a 2 MiB page costs
// one.  Only the buffer's own aligned interior is advised, so nothing else in
// the process changes; elsewhere this compiles to nothing.
#ifndef TRELMORA_HUGE_PAGES_H
#define TRELMORA_HUGE_PAGES_H

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace trelmora {

// Below this a buffer holds too few huge pages to repay the advice.
constexpr std::size_t hugePageAdviceFrom = std::size_t(8) << 20;

inline void adviseHugePages(double* data, std::ptrdiff_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    if (bytes < hugePageAdviceFrom) return;
    const std::uintptr_t huge = std::uintptr_t(2) << 20;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge - 1);
    // Advice only: where the kernel refuses it, the buffer works as before.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)count;
#endif
}

}  // namespace trelmora

#endif
