// Scratch storage for a kernel's n x n matrices.  Touching fresh memory a
// 4 KiB page at a time costs a fault and a zeroing per page, which dominates
// cross-products with few rows; a 2 MiB page costs one.  So a large buffer
// is mapped by us alone and advised for transparent huge pages (Linux, THP
// in "madvise" or "always" mode): the advice covers that mapping and ends
// with it, so nothing else in the process changes.  Advising heap memory
// instead would flag areas that the allocator hands on to the rest of R.
// Smaller buffers, and every buffer elsewhere, come from the heap.
#ifndef TRELMORA_SCRATCH_BUFFER_H
#define TRELMORA_SCRATCH_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace trelmora {

// Below this a buffer holds too few huge pages to repay a mapping of its own.
constexpr std::size_t mappedBufferFrom = std::size_t(8) << 20;

class ScratchBuffer {
public:
    // `count` doubles, uninitialised; std::bad_alloc when they cannot be had.
    explicit ScratchBuffer(std::ptrdiff_t count) {
        if (count < 0 ||
            static_cast<std::size_t>(count) > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double))
            throw std::bad_alloc();
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= mappedBufferFrom) {
            void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
            mappedBytes_ = bytes;
            data_ = static_cast<double*>(mapped);
            const std::uintptr_t huge = std::uintptr_t(2) << 20;
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
            const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
            const std::uintptr_t end = (start + bytes) & ~(huge - 1);
            // Advice only: where the kernel refuses it, the buffer works as before.
            if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
            return;
        }
#endif
        heap_.reset(new double[static_cast<std::size_t>(count)]);
        data_ = heap_.get();
    }

    ~ScratchBuffer() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (mappedBytes_ != 0) munmap(data_, mappedBytes_);
#endif
    }

    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    double* data() { return data_; }

private:
    std::unique_ptr<double[]> heap_;
    double* data_ = nullptr;
    std::size_t mappedBytes_ = 0;
};

}  // namespace trelmora

#endif
