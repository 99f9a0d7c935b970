#include "kernels.h"
#include "r_results.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// The factor as an R matrix, with `low` (where given) as its attribute
// "low": what the factor's entries lost to rounding, kept for the merges.
Rcpp::RObject factorMatrix(const Eigen::MatrixXd& factor, const Eigen::MatrixXd* low = nullptr) {
    Rcpp::RObject matrix;
    trelmora::guardRErrors([&] {
        matrix = trelmora::numericMatrix(factor.data(), factor.rows(), factor.cols());
        if (low != nullptr) {
            SEXP part = PROTECT(trelmora::numericMatrix(low->data(), low->rows(), low->cols()));
            Rf_setAttrib(matrix, Rf_install("low"), part);
            UNPROTECT(1);
        }
        return R_NilValue;
    });
    return matrix;
}

// Double-double numbers, hi + lo with |lo| at most half an ulp of hi, and
// the operations the merge needs.  A product's error comes from Dekker's
// splitting rather than std::fma(), a call into the C library where this
// file is compiled without FMA (both give the exact error, so the same
// bits).
struct Pair {
    double hi, lo;
};

inline Pair normalised(double s, double e) {
    const double hi = s + e;
    return {hi, e - (hi - s)};
}

inline Pair add(Pair a, Pair b) {
    const double s = a.hi + b.hi, z = s - a.hi;
    const double e = (a.hi - (s - z)) + (b.hi - z);
    return normalised(s, e + a.lo + b.lo);
}

inline Pair negated(Pair a) {
    return {-a.hi, -a.lo};
}

// a * b - p exactly, for p the rounded product
inline double productError(double a, double b, double p) {
    const double split = 134217729.0;  // 2^27 + 1
    double t = split * a;
    const double ah = t - (t - a), al = a - ah;
    t = split * b;
    const double bh = t - (t - b), bl = b - bh;
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

inline Pair times(Pair a, Pair b) {
    const double p = a.hi * b.hi;
    return normalised(p, productError(a.hi, b.hi, p) + (a.hi * b.lo + a.lo * b.hi));
}

inline Pair over(Pair a, Pair b) {
    const double q = a.hi / b.hi;
    const Pair r = add(a, negated(times(b, {q, 0.0})));
    return normalised(q, r.hi / b.hi);
}

inline Pair root(Pair a) {
    const double s = std::sqrt(a.hi);
    return normalised(s, (a.hi - s * s - productError(s, s, s * s) + a.lo) / (2 * s));
}

// Below these many columns the merge runs in double-double, at a few times
// the cost of a merge in double that grows as n^3 (37 us against 15 at 21
// columns, 92 against 20 at 31, 145 against 35 at 41, where a fit in
// blocks of 1000 rows took a sixth longer); from there, in double, as the
// cores merge.
constexpr Eigen::Index pairedMergeColumns = 24;

// The power of two that brings a column's largest magnitude to [1, 2),
// where it is beyond 2^255 or below 2^-256 (as the cores scale the rows'
// columns): the merge's squares would overflow or underflow.
int columnExponent(double largest) {
    if (!std::isfinite(largest) || !(largest > 0)) return 0;
    const int exponent = std::ilogb(largest);
    return exponent > 255 || exponent < -256 ? std::max(exponent, -1022) : 0;
}

// hi + lo (n x n, upper triangular) becomes the factor of itself stacked
// on belowHi + belowLo, in double-double throughout: the reflection of
// column k spans row k of the upper factor and rows 0 to k of the lower
// one, the only nonzeros left below row k, and keeps the lower one upper
// triangular.  Merging the blocks' factors in double rounds the sums of
// whole blocks at each level of the tree, an error at their scale that an
// ill-conditioned fit magnifies by its condition number; here each block's
// factor is rounded once, where it is made (the quadratic in blocks of
// 1000 rows: off by 1.9e-10, against 1.4e-9 merged in double).  The
// reflections are the cores' (beta of the sign opposite to the diagonal's).
void mergePairs(Eigen::MatrixXd& hi, Eigen::MatrixXd& lo, Eigen::MatrixXd belowHi,
                Eigen::MatrixXd belowLo) {
    const Eigen::Index n = hi.cols();
    std::vector<int> exponent(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        exponent[j] = columnExponent(
            std::max(hi.col(j).cwiseAbs().maxCoeff(), belowHi.col(j).cwiseAbs().maxCoeff()));
        if (exponent[j] == 0) continue;
        const double unit = std::ldexp(1.0, -exponent[j]);
        hi.col(j) *= unit;
        lo.col(j) *= unit;
        belowHi.col(j) *= unit;
        belowLo.col(j) *= unit;
    }
    const auto at = [](const Eigen::MatrixXd& h, const Eigen::MatrixXd& l, Eigen::Index i,
                       Eigen::Index j) {
        return Pair{h(i, j), l(i, j)};
    };
    std::vector<Pair> v(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        Pair squares{0.0, 0.0};
        for (Eigen::Index i = 0; i <= k; ++i) {
            const Pair b = at(belowHi, belowLo, i, k);
            squares = add(squares, times(b, b));
        }
        // what the cores leave: the column as it is
        if (squares.hi <= std::numeric_limits<double>::min()) continue;
        const Pair alpha = at(hi, lo, k, k), norm = root(add(times(alpha, alpha), squares));
        const Pair beta = alpha.hi >= 0 ? negated(norm) : norm;
        const Pair tau = over(add(beta, negated(alpha)), beta), gap = add(alpha, negated(beta));
        for (Eigen::Index i = 0; i <= k; ++i) v[i] = over(at(belowHi, belowLo, i, k), gap);
        hi(k, k) = beta.hi;
        lo(k, k) = beta.lo;
        for (Eigen::Index j = k + 1; j < n; ++j) {
            Pair w = at(hi, lo, k, j);
            for (Eigen::Index i = 0; i <= k; ++i)
                w = add(w, times(v[i], at(belowHi, belowLo, i, j)));
            const Pair step = times(tau, w), r = add(at(hi, lo, k, j), negated(step));
            hi(k, j) = r.hi;
            lo(k, j) = r.lo;
            for (Eigen::Index i = 0; i <= k; ++i) {
                const Pair b = add(at(belowHi, belowLo, i, j), negated(times(step, v[i])));
                belowHi(i, j) = b.hi;
                belowLo(i, j) = b.lo;
            }
        }
    }
    for (Eigen::Index j = 0; j < n; ++j) {
        if (exponent[j] == 0) continue;
        const double unit = std::ldexp(1.0, exponent[j]);
        hi.col(j) *= unit;
        lo.col(j) *= unit;
    }
}

}  // namespace

Rcpp::RObject weightedFactorRcpp(Eigen::Map<Eigen::MatrixXd> X, const double* z,
                                 const double* rowScale) {
    const Eigen::Index m = X.rows(), n = X.cols() + (z != nullptr ? 1 : 0);
    std::vector<const double*> columns;
    columns.reserve(n);
    for (Eigen::Index j = 0; j < X.cols(); ++j) columns.push_back(X.data() + j * m);
    if (z != nullptr) columns.push_back(z);
    Eigen::MatrixXd factor = Eigen::MatrixXd::Zero(n, n);
    trelmora::selectedCores().addRowsToFactor(factor.data(), n, columns.data(), m, rowScale);
    return factorMatrix(factor);
}

Rcpp::RObject columnsFactorRcpp(const std::vector<const double*>& columns, Eigen::Index count,
                                bool intercept) {
    const std::vector<double> ones(intercept ? count : 0, 1.0);
    std::vector<const double*> all;
    all.reserve(columns.size() + 1);
    if (intercept) all.push_back(ones.data());
    all.insert(all.end(), columns.begin(), columns.end());
    const Eigen::Index n = static_cast<Eigen::Index>(all.size());
    Eigen::VectorXd sums(n);
    // in long double, whose reduction Eigen takes in order, as colSums() does
    for (Eigen::Index j = 0; j < n; ++j)
        sums(j) = static_cast<double>(
            Eigen::Map<const Eigen::VectorXd>(all[j], count).cast<long double>().sum());
    Eigen::MatrixXd factor = Eigen::MatrixXd::Zero(n, n);
    trelmora::selectedCores().addRowsToFactor(factor.data(), n, all.data(), count, nullptr);
    Rcpp::RObject matrix = factorMatrix(factor);
    trelmora::guardRErrors([&] {
        SEXP attribute = PROTECT(Rf_allocVector(REALSXP, n));
        std::copy(sums.data(), sums.data() + n, REAL(attribute));
        Rf_setAttrib(matrix, Rf_install("column_sums"), attribute);
        UNPROTECT(1);
        return R_NilValue;
    });
    return matrix;
}

Rcpp::RObject stackedFactorRcpp(Eigen::Map<Eigen::MatrixXd> upper,
                                Eigen::Map<Eigen::MatrixXd> lower) {
    const Eigen::Index n = upper.rows();
    const auto fits = [n](const Eigen::Map<Eigen::MatrixXd>& f) {
        return f.rows() == n && (f.cols() == n || f.cols() == 2 * n);
    };
    if (!fits(upper) || !fits(lower) || (n == 0 && (upper.cols() != 0 || lower.cols() != 0)))
        throw std::invalid_argument(
            "the two factors must be square and of one size, each alone or beside its low part");
    const auto part = [n](const Eigen::Map<Eigen::MatrixXd>& f, Eigen::Index first) {
        return first < f.cols()
                   ? Eigen::MatrixXd(f.middleCols(first, n).triangularView<Eigen::Upper>())
                   : Eigen::MatrixXd(Eigen::MatrixXd::Zero(n, n));
    };
    Eigen::MatrixXd factor = part(upper, 0);
    if (n < pairedMergeColumns) {
        Eigen::MatrixXd low = part(upper, n);
        mergePairs(factor, low, part(lower, 0), part(lower, n));
        return factorMatrix(factor, &low);
    }
    std::vector<const double*> columns;
    columns.reserve(n);
    for (Eigen::Index j = 0; j < n; ++j) columns.push_back(lower.data() + j * n);
    trelmora::selectedCores().addRowsToFactor(factor.data(), n, columns.data(), n, nullptr);
    return factorMatrix(factor);
}
