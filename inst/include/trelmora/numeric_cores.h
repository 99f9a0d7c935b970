// Internal to trelmora: installed only so that the package's own tests can
// build against it.  Not an interface for other packages; it may change in
// any release.
// The arithmetic under the two kernels, built more than once from one source
// (numeric_cores_impl.h) for different instruction sets and chosen once per
// process from what the CPU reports.  Plain functions over raw column-major
// storage, so that builds made with different Eigen namespaces never share a
// type or a template instance.
#ifndef TRELMORA_NUMERIC_CORES_H
#define TRELMORA_NUMERIC_CORES_H

#include <cstddef>

namespace trelmora {

struct NumericCores {
    const char* name;

    // lower(i, j) += sum_k A(k, i) * A(k, j) for i >= j; A is m x n with its
    // columns lda >= m apart (so a range of a taller matrix's rows is viewed
    // in place), lower n x n.
    void (*addLowerCrossprod)(const double* A, std::ptrdiff_t m, std::ptrdiff_t n,
                              std::ptrdiff_t lda, double* lower);

    // Eigenvalues of the symmetric n x n matrix held in M's lower triangle
    // (n >= 1).  Once the solver's working copy is gone, asks `allocate` for
    // n doubles and writes them there, ascending.  False when the solver did
    // not converge (nothing is allocated then).
    bool (*lowerEigenvalues)(const double* M, std::ptrdiff_t n,
                             double* (*allocate)(void* context, std::ptrdiff_t n), void* context);
};

extern const NumericCores baselineCores;
#ifdef TRELMORA_WIDE_CORES
extern const NumericCores avx2FmaCores;
#endif

// The build this CPU runs best, chosen at the first call.
const NumericCores& selectedCores();

}  // namespace trelmora

#endif
