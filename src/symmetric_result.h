// What the symmetric kernels share: the row range they read in place, and
// the n x n result, an R matrix from the start, that a core fills below the
// diagonal and that is then mirrored in place, so that it is symmetric bit
// for bit.  Working in R's own storage saves a work matrix and a copy: the
// only n x n pass besides the product is the mirror.
#ifndef TRELMORA_SYMMETRIC_RESULT_H
#define TRELMORA_SYMMETRIC_RESULT_H

#include <RcppEigen.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <trelmora/call_boundary.h>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace trelmora {

inline void checkRowRange(Eigen::Index rows, Eigen::Index first, Eigen::Index count) {
    if (first < 0 || count < 0 || count > rows - first)
        throw std::out_of_range("rows " + std::to_string(first + 1) + " to " +
                                std::to_string(first + count) + " are not rows of a matrix of " +
                                std::to_string(rows) + " rows");
}

// The machine's memory and swap, in bytes (infinite where not known): what
// no allocation can exceed.
inline double memoryBytes() {
#if defined(__linux__)
    struct sysinfo info;
    if (sysinfo(&info) == 0)
        return (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
               static_cast<double>(info.mem_unit);
#endif
    return std::numeric_limits<double>::infinity();
}

// Whether `size` bytes of address space can be had now: mapped and unmapped
// untouched, where the system maps memory, so that the probe charges and
// frees nothing of the C allocator's heap (a malloc and free of the same
// size would trim the heap, and every page of R's result would then be
// faulted in afresh: 23 ms of a 33 ms call that returns 2000 x 2000).
inline bool addressSpaceAvailable(std::size_t size) {
#if defined(_WIN32)
    void* probe = std::malloc(size);
    std::free(probe);
    return probe != nullptr;
#else
    void* probe = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, size);
    return true;
#endif
}

// Throws std::bad_alloc where an R double vector of n elements cannot be
// had: R's own allocation error would reach the caller as R's error, not as
// the condition the package promises.  More than the machine has is refused
// at once; a large vector below that is first asked of the system (after
// R's collector, if need be), whose limits R's allocation meets too.
inline void checkAllocatable(R_xlen_t n) {
    const double bytes = 8.0 * static_cast<double>(n);
    if (bytes > memoryBytes()) throw std::bad_alloc();
    if (bytes > 1048576.0) {
        const std::size_t size = static_cast<std::size_t>(bytes);
        if (addressSpaceAvailable(size)) return;
        guardRErrors([&] {
            R_gc();
            return R_NilValue;
        });
        if (!addressSpaceAvailable(size)) throw std::bad_alloc();
    }
}

class SymmetricResult {
public:
    // An R numeric matrix of n x n, held by this object (a long vector past
    // 46,340 columns, as R allows for a matrix).
    explicit SymmetricResult(Eigen::Index n) : n_(n) {
        if (static_cast<double>(n) * static_cast<double>(n) > 2305843009213693951.0)
            throw std::bad_alloc();
        checkAllocatable(static_cast<R_xlen_t>(n) * n);
        guardRErrors([&] {
            matrix_ = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n) * n);
            SEXP dim = Rf_protect(Rf_allocVector(INTSXP, 2));
            INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(n);
            Rf_setAttrib(matrix_, R_DimSymbol, dim);
            Rf_unprotect(1);
            data_ = REAL(matrix_);
            return R_NilValue;
        });
        // only the lower triangle: the mirror writes the rest
        for (Eigen::Index j = 0; j < n; ++j) std::fill(data_ + j * n + j, data_ + (j + 1) * n, 0.0);
    }

    // Zero on and below the diagonal on entry; the core adds to that.
    double* lower() { return data_; }
    double lowerAt(Eigen::Index i, Eigen::Index j) const { return data_[i + j * n_]; }

    // Mirrors the lower triangle into the upper one, in tiles so that both
    // sides stay in cache; the R matrix, still held by this object.
    SEXP mirrored() {
        const Eigen::Index tile = 64;
        Eigen::Map<Eigen::MatrixXd> full(data_, n_, n_);
        for (Eigen::Index j0 = 0; j0 < n_; j0 += tile) {
            const Eigen::Index jb = std::min(tile, n_ - j0);
            for (Eigen::Index j = j0; j < j0 + jb; ++j)
                for (Eigen::Index i = j + 1; i < j0 + jb; ++i) full(j, i) = full(i, j);
            for (Eigen::Index i0 = j0 + jb; i0 < n_; i0 += tile) {
                const Eigen::Index ib = std::min(tile, n_ - i0);
                full.block(j0, i0, jb, ib) = full.block(i0, j0, ib, jb).transpose();
            }
        }
        return matrix_;
    }

private:
    Eigen::Index n_;
    Rcpp::RObject matrix_;
    double* data_ = nullptr;
};

}  // namespace trelmora

#endif
