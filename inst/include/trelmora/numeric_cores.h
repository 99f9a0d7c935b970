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

    // The moments of the rows of A (m x n, columns lda apart), without
    // leaving out much precision where the means are large against the
    // spread: shift (n) gets the column means of the first panel of rows,
    // mean (n) the column means of the rows less shift, and the lower
    // triangle of `lower` (n x n, zero on entry) the sum over the rows of
    // (x - shift - mean)(x - shift - mean)'.  With completeRows, rows that
    // hold a NaN (R's NA among them) are left out.  Returns the number of
    // rows taken.
    std::ptrdiff_t (*centredMoments)(const double* A, std::ptrdiff_t m, std::ptrdiff_t n,
                                     std::ptrdiff_t lda, bool completeRows, double* shift,
                                     double* mean, double* lower);

    // C (na x nb) += t(A) %*% B for the m rows of A (na columns, lda apart)
    // and of B (nb columns, ldb apart).
    void (*addCrossprod)(const double* A, std::ptrdiff_t lda, std::ptrdiff_t na, const double* B,
                         std::ptrdiff_t ldb, std::ptrdiff_t nb, std::ptrdiff_t m, double* C);

    // centredMoments() for the m rows of A and B together: each one's shift,
    // mean and sums of squares about the mean, and C (na x nb, zero on
    // entry) += the sum over the rows of (a - shiftA - meanA)(b - shiftB -
    // meanB)'.  With completeRows, rows where either holds a NaN are left
    // out.  Returns the rows taken.
    std::ptrdiff_t (*centredCrossMoments)(const double* A, std::ptrdiff_t lda, std::ptrdiff_t na,
                                          const double* B, std::ptrdiff_t ldb, std::ptrdiff_t nb,
                                          std::ptrdiff_t m, bool completeRows, double* shiftA,
                                          double* meanA, double* squaresA, double* shiftB,
                                          double* meanB, double* squaresB, double* C);

    // The column means of A (m x n, lda apart) as shift + mean, and in
    // `squares` the sums of squares about them, as centredMoments() has
    // the diagonal.  Returns m.
    // The data are first multiplied by `unit` (a power of two), and
    // `largest` gets each column's largest distance from its shift.
    std::ptrdiff_t (*columnMoments)(const double* A, std::ptrdiff_t m, std::ptrdiff_t n,
                                    std::ptrdiff_t lda, double unit, double* shift, double* mean,
                                    double* squares, double* largest);

    // W (n x k) += t(P) %*% (P %*% Z) for P the m rows of A (lda apart) less
    // `shift`, then less `remainder` where it is not null (a centre kept as
    // two doubles), and, where `scale` is not null, divided by it column by
    // column; Z is n x k.
    void (*addCentredGram)(const double* A, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t lda,
                           const double* shift, const double* remainder, const double* scale,
                           const double* Z, std::ptrdiff_t k, double* W);

    // R (n x n, upper triangular, columns n apart) becomes the triangular
    // factor of the rows of R stacked on the m rows of the n columns that
    // `columns` points to, each row times rowScale's entry for it where
    // rowScale is not null: a Householder QR in cache-sized panels of rows,
    // the rows in order, so that the bits depend on the rows alone.  The
    // factor's diagonal may be of either sign.
    void (*addRowsToFactor)(double* R, std::ptrdiff_t n, const double* const* columns,
                            std::ptrdiff_t m, const double* rowScale);
};

extern const NumericCores baselineCores;
#ifdef TRELMORA_WIDE_CORES
extern const NumericCores avx2FmaCores;
#endif
#ifdef TRELMORA_AVX512_CORES
extern const NumericCores avx512Cores;
#endif

// The build this CPU runs best, chosen at the first call.
const NumericCores& selectedCores();

}  // namespace trelmora

#endif
