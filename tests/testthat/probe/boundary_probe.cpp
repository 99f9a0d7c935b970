// Drives the package's call boundary with failures that its kernels never
// raise, so that the tests can see what R makes of them.
#include <trelmora/call_boundary.h>
#include <trelmora/numeric_cores.h>
#include <trelmora/vector_sink.h>
#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cmath>
#include <vector>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

template <typename Failure>
SEXP failWith(SEXP x, Failure failure) {
    return trelmora::finishCall(trelmora::guardedCall(
        x, [&](trelmora::CallFrame&, Eigen::Map<Eigen::MatrixXd>) { throw failure; }));
}

}  // namespace

RcppExport SEXP probe_throw_int(SEXP x) {
    return failWith(x, 42);
}

RcppExport SEXP probe_throw_interrupt(SEXP x) {
    return failWith(x, Rcpp::internal::InterruptedException());
}

RcppExport SEXP probe_throw_runtime_error(SEXP x) {
    return failWith(x, std::runtime_error("probe failure"));
}

// Fails after the result is held: the hold and the scope must both go.
RcppExport SEXP probe_fail_after_hold(SEXP x) {
    return trelmora::finishCall(
        trelmora::guardedCall(x, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            trelmora::holdAsNumericVector(frame, Eigen::VectorXd::Constant(1000, view.size()));
            throw std::runtime_error("failed after hold");
        }));
}

// An R error raised while C++ objects are alive.
RcppExport SEXP probe_r_error(SEXP x) {
    return trelmora::finishCall(
        trelmora::guardedCall(x, [](trelmora::CallFrame&, Eigen::Map<Eigen::MatrixXd>) {
            const Eigen::VectorXd alive = Eigen::VectorXd::Zero(10);
            trelmora::guardRErrors([] {
                SEXP message = Rf_protect(Rf_mkString("R error inside the call"));
                SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), message));
                Rf_eval(call, R_GlobalEnv);
                Rf_unprotect(2);
                return R_NilValue;
            });
        }));
}

// Draws one uniform number, then fails as its argument says: 1, a standard
// exception; 2, an R error; 3, an exception of no standard type.  The draw
// reaches .Random.seed only if the failure path leaves the RNG scope.
RcppExport SEXP probe_draw_then_fail(SEXP how) {
    return trelmora::finishCall(
        trelmora::guardedCall(how, [](trelmora::CallFrame&, Eigen::Map<Eigen::MatrixXd> view) {
            unif_rand();
            switch (static_cast<int>(view(0, 0))) {
            case 1:
                throw std::runtime_error("failed after a draw");
            case 2:
                trelmora::guardRErrors([] {
                    SEXP call = Rf_protect(Rf_lang1(Rf_install("stop")));
                    Rf_eval(call, R_GlobalEnv);
                    Rf_unprotect(1);
                    return R_NilValue;
                });
            }
            throw 3;
        }));
}

// The library's builds of its numeric cores, run directly, so that the tests
// can compare them on one machine.
namespace {

typedef const trelmora::NumericCores* (*CoresLookup)(int);

const trelmora::NumericCores* coresBuild(int which) {
    CoresLookup lookup =
        reinterpret_cast<CoresLookup>(R_FindSymbol("trelmora_numericCores", "trelmora", nullptr));
    return lookup == nullptr ? nullptr : lookup(which);
}

}  // namespace

// Whether the library was built with cores number `which` (0 baseline, 1
// AVX2+FMA, 2 AVX-512).
RcppExport SEXP probe_has_cores(SEXP which) {
    return Rf_ScalarLogical(coresBuild(Rf_asInteger(which)) != nullptr);
}

// The lower triangle of t(A) %*% A from cores number `which`.
RcppExport SEXP probe_cores_crossprod(SEXP A, SEXP which) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int m = Rf_nrows(A), n = Rf_ncols(A);
    SEXP lower = Rf_protect(Rf_allocMatrix(REALSXP, n, n));
    std::fill(REAL(lower), REAL(lower) + static_cast<std::ptrdiff_t>(n) * n, 0.0);
    cores->addLowerCrossprod(REAL(A), m, n, m, REAL(lower));
    Rf_unprotect(1);
    return lower;
}

// The same for the `count` rows of A from row `first` (0-based), read in place.
RcppExport SEXP probe_cores_crossprod_rows(SEXP A, SEXP which, SEXP first, SEXP count) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int m = Rf_asInteger(count), n = Rf_ncols(A);
    SEXP lower = Rf_protect(Rf_allocMatrix(REALSXP, n, n));
    std::fill(REAL(lower), REAL(lower) + static_cast<std::ptrdiff_t>(n) * n, 0.0);
    cores->addLowerCrossprod(REAL(A) + Rf_asInteger(first), m, n, Rf_nrows(A), REAL(lower));
    Rf_unprotect(1);
    return lower;
}

// t(A) %*% A of every 0 x n matrix, n = 1 .. max_n, from cores number `which`,
// in one buffer that must stay +0.0: the first n where it did not, or 0.
RcppExport SEXP probe_cores_zero_rows(SEXP max_n, SEXP which) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const std::ptrdiff_t top = Rf_asInteger(max_n);
    std::vector<double> lower(top * top, 0.0);
    const double none = 0.0;
    for (std::ptrdiff_t n = 1; n <= top; ++n) {
        cores->addLowerCrossprod(&none, 0, n, 1, lower.data());
        for (std::ptrdiff_t i = 0; i < n * n; ++i)
            if (lower[i] != 0.0 || std::signbit(lower[i])) return Rf_ScalarInteger(n);
    }
    return Rf_ScalarInteger(0);
}

// The eigenvalues from cores number `which`; NULL when the solver did not converge.
RcppExport SEXP probe_cores_eigenvalues(SEXP M, SEXP which) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    Eigen::VectorXd values;
    if (!cores->lowerEigenvalues(REAL(M), Rf_nrows(M), &trelmora::resizeVector, &values))
        return R_NilValue;
    return Rcpp::wrap(values);
}

// The centred moments of `count` rows of A from row `first` (0-based), read
// in place, from cores number `which`: list(n, shift, mean, lower).
RcppExport SEXP probe_cores_moments(SEXP A, SEXP which, SEXP first, SEXP count, SEXP complete) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int m = Rf_asInteger(count), n = Rf_ncols(A);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 4));
    SEXP shift = SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, n));
    SEXP mean = SET_VECTOR_ELT(result, 2, Rf_allocVector(REALSXP, n));
    SEXP lower = SET_VECTOR_ELT(result, 3, Rf_allocMatrix(REALSXP, n, n));
    std::fill(REAL(lower), REAL(lower) + static_cast<std::ptrdiff_t>(n) * n, 0.0);
    const std::ptrdiff_t taken =
        cores->centredMoments(REAL(A) + Rf_asInteger(first), m, n, Rf_nrows(A),
                              Rf_asLogical(complete) == TRUE, REAL(shift), REAL(mean), REAL(lower));
    SET_VECTOR_ELT(result, 0, Rf_ScalarReal(static_cast<double>(taken)));
    Rf_unprotect(1);
    return result;
}

// t(A) %*% B over `count` rows of A from firstA and of B from firstB
// (0-based), read in place, from cores number `which`.
RcppExport SEXP probe_cores_crossprod_pair(SEXP A, SEXP which, SEXP firstA, SEXP B, SEXP firstB,
                                           SEXP count) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int na = Rf_ncols(A), nb = Rf_ncols(B);
    SEXP C = Rf_protect(Rf_allocMatrix(REALSXP, na, nb));
    std::fill(REAL(C), REAL(C) + static_cast<std::ptrdiff_t>(na) * nb, 0.0);
    cores->addCrossprod(REAL(A) + Rf_asInteger(firstA), Rf_nrows(A), na,
                        REAL(B) + Rf_asInteger(firstB), Rf_nrows(B), nb, Rf_asInteger(count),
                        REAL(C));
    Rf_unprotect(1);
    return C;
}

// The centred cross-moments of `count` rows of A and B from firstA and
// firstB, from cores number `which`: list(n, shift, mean, squares, shift_y,
// mean_y, squares_y, C).
RcppExport SEXP probe_cores_cross_moments(SEXP A, SEXP which, SEXP firstA, SEXP B, SEXP firstB,
                                          SEXP count, SEXP complete) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int na = Rf_ncols(A), nb = Rf_ncols(B);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 8));
    const int lengths[] = {na, na, na, nb, nb, nb};
    for (int i = 0; i < 6; ++i) SET_VECTOR_ELT(result, i + 1, Rf_allocVector(REALSXP, lengths[i]));
    SEXP C = SET_VECTOR_ELT(result, 7, Rf_allocMatrix(REALSXP, na, nb));
    std::fill(REAL(C), REAL(C) + static_cast<std::ptrdiff_t>(na) * nb, 0.0);
    const std::ptrdiff_t taken = cores->centredCrossMoments(
        REAL(A) + Rf_asInteger(firstA), Rf_nrows(A), na, REAL(B) + Rf_asInteger(firstB),
        Rf_nrows(B), nb, Rf_asInteger(count), Rf_asLogical(complete) == TRUE,
        REAL(VECTOR_ELT(result, 1)), REAL(VECTOR_ELT(result, 2)), REAL(VECTOR_ELT(result, 3)),
        REAL(VECTOR_ELT(result, 4)), REAL(VECTOR_ELT(result, 5)), REAL(VECTOR_ELT(result, 6)),
        REAL(C));
    SET_VECTOR_ELT(result, 0, Rf_ScalarReal(static_cast<double>(taken)));
    Rf_unprotect(1);
    return result;
}

// The column moments of `count` rows of A from `first`, from cores number
// `which`: list(n, shift, mean, squares, largest).
RcppExport SEXP probe_cores_column_moments(SEXP A, SEXP which, SEXP first, SEXP count) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int n = Rf_ncols(A);
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 5));
    for (int i = 1; i < 5; ++i) SET_VECTOR_ELT(result, i, Rf_allocVector(REALSXP, n));
    const std::ptrdiff_t taken =
        cores->columnMoments(REAL(A) + Rf_asInteger(first), Rf_asInteger(count), n, Rf_nrows(A),
                             1.0, REAL(VECTOR_ELT(result, 1)), REAL(VECTOR_ELT(result, 2)),
                             REAL(VECTOR_ELT(result, 3)), REAL(VECTOR_ELT(result, 4)));
    SET_VECTOR_ELT(result, 0, Rf_ScalarReal(static_cast<double>(taken)));
    Rf_unprotect(1);
    return result;
}

// t(P) %*% (P %*% Z) for P the `count` rows of A from `first`, less center
// and over scale (NULL: none), from cores number `which`.
RcppExport SEXP probe_cores_gram(SEXP A, SEXP which, SEXP first, SEXP count, SEXP center,
                                 SEXP scale, SEXP Z) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int n = Rf_ncols(A), k = Rf_ncols(Z);
    SEXP W = Rf_protect(Rf_allocMatrix(REALSXP, n, k));
    std::fill(REAL(W), REAL(W) + static_cast<std::ptrdiff_t>(n) * k, 0.0);
    cores->addCentredGram(REAL(A) + Rf_asInteger(first), Rf_asInteger(count), n, Rf_nrows(A),
                          REAL(center), nullptr, Rf_isNull(scale) ? nullptr : REAL(scale), REAL(Z),
                          k, REAL(W));
    Rf_unprotect(1);
    return W;
}

// The triangular factor of diag(scale) %*% A (scale NULL: none) from cores
// number `which`, its strict lower triangle zero.
RcppExport SEXP probe_cores_factor(SEXP A, SEXP which, SEXP scale) {
    const trelmora::NumericCores* cores = coresBuild(Rf_asInteger(which));
    const int m = Rf_nrows(A), n = Rf_ncols(A);
    std::vector<const double*> columns;
    for (int j = 0; j < n; ++j) columns.push_back(REAL(A) + static_cast<std::ptrdiff_t>(j) * m);
    SEXP R = Rf_protect(Rf_allocMatrix(REALSXP, n, n));
    std::fill(REAL(R), REAL(R) + static_cast<std::ptrdiff_t>(n) * n, 0.0);
    cores->addRowsToFactor(REAL(R), n, columns.data(), m, Rf_isNull(scale) ? nullptr : REAL(scale));
    Rf_unprotect(1);
    return R;
}

// Whether the CPU reports AVX2 and FMA, read with CPUID itself (and XGETBV for
// the operating system's support), independently of the library's check.
RcppExport SEXP probe_cpu_has_avx2_fma() {
#if defined(__x86_64__)
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return Rf_ScalarLogical(FALSE);
    const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28);
    if (!(fma && osxsave && avx)) return Rf_ScalarLogical(FALSE);
    unsigned int xcr0_low, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6u) != 6u) return Rf_ScalarLogical(FALSE);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Rf_ScalarLogical(FALSE);
    return Rf_ScalarLogical((b & (1u << 5)) != 0);
#else
    return Rf_ScalarLogical(FALSE);
#endif
}

// Whether the CPU reports AVX-512 F, DQ and VL and the operating system saves
// the opmask and 512-bit registers (XCR0 bits 5 to 7), read independently of
// the library's check.
RcppExport SEXP probe_cpu_has_avx512() {
#if defined(__x86_64__)
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return Rf_ScalarLogical(FALSE);
    unsigned int xcr0_low, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0xE6u) != 0xE6u) return Rf_ScalarLogical(FALSE);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Rf_ScalarLogical(FALSE);
    const unsigned int wanted = (1u << 16) | (1u << 17) | (1u << 31);
    return Rf_ScalarLogical((b & wanted) == wanted);
#else
    return Rf_ScalarLogical(FALSE);
#endif
}
