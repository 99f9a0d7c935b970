// One source for every build of the numeric cores; the including file names
// the build (TRELMORA_CORES_NAME, its namespace TRELMORA_CORES_NAMESPACE and
// table TRELMORA_CORES_TABLE) and may rename Eigen's namespace so that its
// templates stay apart from the other builds'.
// Nothing here may need a static initialiser: a wide build must run no code
// before the CPU has been checked.
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <trelmora/numeric_cores.h>

namespace trelmora {
namespace TRELMORA_CORES_NAMESPACE {

// Columns per block of the lower triangle's update: each block's square on
// the diagonal is a rank update, the rest below it one general product.
// Eigen's rank update packs all n columns of each slice of depth, which
// outgrows the cache from several hundred columns, while the general
// product blocks its width too (with AVX-512, 1000 x 1000 went from 42 to
// 65 GFLOP/s; no build measured slower).
constexpr std::ptrdiff_t lowerBlockColumns = 384;

// lower += the lower triangle of t(a) %*% a, a having at least one row.
template <typename Operand>
void addLowerProduct(const Operand& a, Eigen::Map<Eigen::MatrixXd>& lower) {
    const std::ptrdiff_t n = a.cols();
    for (std::ptrdiff_t j = 0; j < n; j += lowerBlockColumns) {
        const std::ptrdiff_t w = std::min(lowerBlockColumns, n - j), below = n - j - w;
        lower.block(j, j, w, w)
            .template selfadjointView<Eigen::Lower>()
            .rankUpdate(a.middleCols(j, w).transpose());
        if (below > 0)
            lower.block(j + w, j, below, w).noalias() +=
                a.middleCols(j + w, below).transpose() * a.middleCols(j, w);
    }
}

void addLowerCrossprod(const double* A, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t lda,
                       double* lower) {
    // With no rows the update is the sum of no products, and Eigen's blocking
    // heuristic divides by the depth once the size reaches 48.
    if (m == 0) return;
    // The product packs its operand into buffers of its own, so the stride
    // changes where it reads, not the order in which it adds.
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> a(A, m, n,
                                                                       Eigen::OuterStride<>(lda));
    Eigen::Map<Eigen::MatrixXd> result(lower, n, n);
    addLowerProduct(a, result);
}

bool lowerEigenvalues(const double* M, std::ptrdiff_t n,
                      double* (*allocate)(void* context, std::ptrdiff_t n), void* context) {
    // The working copy is a temporary: gone as soon as the solver is built.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(
        Eigen::MatrixXd(Eigen::Map<const Eigen::MatrixXd>(M, n, n)), Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::VectorXd& values = solver.eigenvalues();
    std::copy(values.data(), values.data() + values.size(), allocate(context, values.size()));
    return true;
}

// Rows per panel of centredMoments(): about 4 MB of doubles (measured
// fastest between 2 and 8 MB on 200 columns), and never so few that each
// rank update's pass over the n x n result outweighs its products.
inline std::ptrdiff_t panelRows(std::ptrdiff_t n) {
    return std::min<std::ptrdiff_t>(8192,
                                    std::max<std::ptrdiff_t>(256, (std::ptrdiff_t(1) << 19) / n));
}

// Clears keep[i] for each of the `rows` rows of A (columns lda apart) that
// holds a NaN (R's NA among them).
void markIncomplete(const double* A, std::ptrdiff_t rows, std::ptrdiff_t n, std::ptrdiff_t lda,
                    std::vector<unsigned char>& keep) {
    for (std::ptrdiff_t j = 0; j < n; ++j)
        for (std::ptrdiff_t i = 0; i < rows; ++i)
            if (std::isnan(A[i + j * lda])) keep[i] = 0;
}

// Copies the `rows` rows of A into the panel's first `taken` rows, less
// `shift`: all of them, or those that `keep` marks where it is given.
// Before the first panel is taken, `shift` is set to that panel's column
// means, summed in the panel's own copy (a sum read where the data lies would
// add in an order that depends on its address).
void copyPanel(const double* A, std::ptrdiff_t rows, std::ptrdiff_t n, std::ptrdiff_t lda,
               const unsigned char* keep, std::ptrdiff_t taken, bool first,
               Eigen::Ref<Eigen::VectorXd> shift, Eigen::MatrixXd& panel) {
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double* source = A + j * lda;
        auto column = panel.col(j).head(taken);
        if (keep != nullptr && taken < rows) {
            std::ptrdiff_t k = 0;
            for (std::ptrdiff_t i = 0; i < rows; ++i)
                if (keep[i]) column(k++) = source[i];
        } else if (first) {
            std::copy(source, source + rows, column.data());
        } else {
            column = Eigen::Map<const Eigen::VectorXd>(source, rows).array() - shift(j);
            continue;
        }
        if (first) shift(j) = column.mean();
        column.array() -= shift(j);
    }
}

// Centres the panel's first p rows on their own column means, while each
// column is in cache; delta gets those means less the running ones.
void centrePanel(Eigen::MatrixXd& panel, std::ptrdiff_t p,
                 const Eigen::Ref<const Eigen::VectorXd>& running,
                 Eigen::Ref<Eigen::VectorXd> delta) {
    for (std::ptrdiff_t j = 0; j < panel.cols(); ++j) {
        auto column = panel.col(j).head(p);
        const double panelMean = column.mean();
        column.array() -= panelMean;
        delta(j) = panelMean - running(j);
    }
}

// The rows of the next panel that are taken: all, or where completeRows
// asks, those of every operand without a NaN.
struct PanelRows {
    std::vector<unsigned char> keep;
    explicit PanelRows(bool completeRows, std::ptrdiff_t capacity)
        : keep(completeRows ? capacity : 0) {}
    bool complete() const { return !keep.empty(); }
    const unsigned char* mask() const { return complete() ? keep.data() : nullptr; }
    void reset(std::ptrdiff_t rows) {
        if (complete()) std::fill(keep.begin(), keep.begin() + rows, 1);
    }
    std::ptrdiff_t taken(std::ptrdiff_t rows) const {
        if (!complete()) return rows;
        // a plain sum: clang 14 cannot compile std::count's vector compare of
        // bytes widened to 64 bits for AVX-512
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t i = 0; i < rows; ++i) count += keep[i];
        return count;
    }
};

// The panels of a block's m rows, each at most panelRows(width) rows and
// never more than the block has, so that the buffers follow the block: on
// wide data a block is a few rows.  visit(start, rows, taken, mask) for
// each panel of which a row is taken: all of them, or where completeRows
// asks, those that mark(start, rows, keep) leaves marked.
class Panels {
public:
    Panels(std::ptrdiff_t m, std::ptrdiff_t width, bool completeRows = false)
        : m_(m),
          capacity_(std::min(panelRows(std::max<std::ptrdiff_t>(1, width)), m)),
          selected_(completeRows, capacity_) {}

    std::ptrdiff_t capacity() const { return capacity_; }

    template <typename Visit>
    void each(Visit visit) {
        each([](std::ptrdiff_t, std::ptrdiff_t, std::vector<unsigned char>&) {}, visit);
    }

    template <typename Mark, typename Visit>
    void each(Mark mark, Visit visit) {
        for (std::ptrdiff_t start = 0; start < m_; start += capacity_) {
            const std::ptrdiff_t rows = std::min(capacity_, m_ - start);
            selected_.reset(rows);
            if (selected_.complete()) mark(start, rows, selected_.keep);
            const std::ptrdiff_t taken = selected_.taken(rows);
            if (taken > 0) visit(start, rows, taken, selected_.mask());
        }
    }

private:
    std::ptrdiff_t m_, capacity_;
    PanelRows selected_;
};

// The weight of the rank-one term that merges p rows into `before` rows.
inline double mergeWeight(std::ptrdiff_t before, std::ptrdiff_t p) {
    const double a = static_cast<double>(before), b = static_cast<double>(p);
    return std::sqrt(a * b / (a + b));
}

// Adds each column's sum of squares about its panel's mean, and the merge's
// rank-one term, to the running sums.
inline void addSquares(const Eigen::MatrixXd& panel, std::ptrdiff_t p, double weight,
                       const Eigen::VectorXd& delta, Eigen::Map<Eigen::VectorXd>& sums) {
    for (std::ptrdiff_t j = 0; j < panel.cols(); ++j)
        sums(j) += panel.col(j).head(p).squaredNorm() + (weight * delta(j)) * (weight * delta(j));
}

std::ptrdiff_t centredMoments(const double* A, std::ptrdiff_t m, std::ptrdiff_t n,
                              std::ptrdiff_t lda, bool completeRows, double* shift, double* mean,
                              double* lower) {
    std::fill(shift, shift + n, 0.0);
    std::fill(mean, mean + n, 0.0);
    if (n == 0 || m == 0) return m;
    // Each panel is copied once, shifted on the way by the first panel's
    // means (exact where the values lie within a factor of two of them), and
    // centred on its own mean a column at a time while the column is in
    // cache, then merged with the rows before it by the pairwise update of
    // means and co-moments.  The update's rank-one term rides in the panel's
    // spare last row, so each panel costs one rank update.
    Panels panels(m, n, completeRows);
    Eigen::MatrixXd panel(panels.capacity() + 1, n);
    Eigen::VectorXd delta(n);
    Eigen::Map<Eigen::VectorXd> shifted(shift, n), runningMean(mean, n);
    Eigen::Map<Eigen::MatrixXd> result(lower, n, n);
    std::ptrdiff_t taken = 0;
    panels.each(
        [&](std::ptrdiff_t start, std::ptrdiff_t rows, std::vector<unsigned char>& keep) {
            markIncomplete(A + start, rows, n, lda, keep);
        },
        [&](std::ptrdiff_t start, std::ptrdiff_t rows, std::ptrdiff_t p,
            const unsigned char* mask) {
            copyPanel(A + start, rows, n, lda, mask, p, taken == 0, shifted, panel);
            centrePanel(panel, p, runningMean, delta);
            std::ptrdiff_t depth = p;
            if (taken > 0) panel.row(depth++) = mergeWeight(taken, p) * delta.transpose();
            result.selfadjointView<Eigen::Lower>().rankUpdate(panel.topRows(depth).transpose());
            runningMean += delta * (static_cast<double>(p) / static_cast<double>(taken + p));
            taken += p;
        });
    return taken;
}

void addCrossprod(const double* A, std::ptrdiff_t lda, std::ptrdiff_t na, const double* B,
                  std::ptrdiff_t ldb, std::ptrdiff_t nb, std::ptrdiff_t m, double* C) {
    // as addLowerCrossprod: no rows add nothing, and Eigen's blocking
    // heuristic divides by the depth
    if (m == 0 || na == 0 || nb == 0) return;
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> a(A, m, na,
                                                                       Eigen::OuterStride<>(lda));
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> b(B, m, nb,
                                                                       Eigen::OuterStride<>(ldb));
    Eigen::Map<Eigen::MatrixXd> result(C, na, nb);
    result.noalias() += a.transpose() * b;
}

std::ptrdiff_t centredCrossMoments(const double* A, std::ptrdiff_t lda, std::ptrdiff_t na,
                                   const double* B, std::ptrdiff_t ldb, std::ptrdiff_t nb,
                                   std::ptrdiff_t m, bool completeRows, double* shiftA,
                                   double* meanA, double* squaresA, double* shiftB, double* meanB,
                                   double* squaresB, double* C) {
    std::fill(shiftA, shiftA + na, 0.0);
    std::fill(meanA, meanA + na, 0.0);
    std::fill(squaresA, squaresA + na, 0.0);
    std::fill(shiftB, shiftB + nb, 0.0);
    std::fill(meanB, meanB + nb, 0.0);
    std::fill(squaresB, squaresB + nb, 0.0);
    if (m == 0) return 0;
    // As centredMoments, with a panel of each operand over the same rows,
    // and the rank-one term's two halves in each panel's spare last row.
    Panels panels(m, na + nb, completeRows);
    Eigen::MatrixXd panelA(panels.capacity() + 1, na), panelB(panels.capacity() + 1, nb);
    Eigen::VectorXd deltaA(na), deltaB(nb);
    Eigen::Map<Eigen::VectorXd> shiftedA(shiftA, na), runningA(meanA, na), sumsA(squaresA, na),
        shiftedB(shiftB, nb), runningB(meanB, nb), sumsB(squaresB, nb);
    Eigen::Map<Eigen::MatrixXd> result(C, na, nb);
    std::ptrdiff_t taken = 0;
    panels.each(
        [&](std::ptrdiff_t start, std::ptrdiff_t rows, std::vector<unsigned char>& keep) {
            markIncomplete(A + start, rows, na, lda, keep);
            markIncomplete(B + start, rows, nb, ldb, keep);
        },
        [&](std::ptrdiff_t start, std::ptrdiff_t rows, std::ptrdiff_t p,
            const unsigned char* mask) {
            copyPanel(A + start, rows, na, lda, mask, p, taken == 0, shiftedA, panelA);
            copyPanel(B + start, rows, nb, ldb, mask, p, taken == 0, shiftedB, panelB);
            centrePanel(panelA, p, runningA, deltaA);
            centrePanel(panelB, p, runningB, deltaB);
            std::ptrdiff_t depth = p;
            const double weight = mergeWeight(taken, p);
            addSquares(panelA, p, weight, deltaA, sumsA);
            addSquares(panelB, p, weight, deltaB, sumsB);
            if (taken > 0) {
                panelA.row(p) = weight * deltaA.transpose();
                panelB.row(p) = weight * deltaB.transpose();
                ++depth;
            }
            if (na > 0 && nb > 0)
                result.noalias() += panelA.topRows(depth).transpose() * panelB.topRows(depth);
            const double share = static_cast<double>(p) / static_cast<double>(taken + p);
            runningA += deltaA * share;
            runningB += deltaB * share;
            taken += p;
        });
    return taken;
}

std::ptrdiff_t columnMoments(const double* A, std::ptrdiff_t m, std::ptrdiff_t n,
                             std::ptrdiff_t lda, double unit, double* shift, double* mean,
                             double* squares, double* largest) {
    std::fill(shift, shift + n, 0.0);
    std::fill(mean, mean + n, 0.0);
    std::fill(squares, squares + n, 0.0);
    std::fill(largest, largest + n, 0.0);
    if (n == 0 || m == 0) return m;
    Panels panels(m, n);
    Eigen::MatrixXd panel(panels.capacity(), n);
    Eigen::VectorXd delta(n);
    Eigen::Map<Eigen::VectorXd> shifted(shift, n), runningMean(mean, n), sums(squares, n),
        spread(largest, n);
    std::ptrdiff_t taken = 0;
    panels.each([&](std::ptrdiff_t start, std::ptrdiff_t, std::ptrdiff_t p, const unsigned char*) {
        if (unit == 1.0) {
            copyPanel(A + start, p, n, lda, nullptr, p, taken == 0, shifted, panel);
        } else {
            // the data in another unit, a power of two (exact), where their
            // squares would overflow or underflow in this one
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                auto column = panel.col(j).head(p);
                column = Eigen::Map<const Eigen::VectorXd>(A + start + j * lda, p) * unit;
                if (taken == 0) shifted(j) = column.mean();
                column.array() -= shifted(j);
            }
        }
        for (std::ptrdiff_t j = 0; j < n; ++j)
            spread(j) = std::max(spread(j), panel.col(j).head(p).cwiseAbs().maxCoeff());
        centrePanel(panel, p, runningMean, delta);
        addSquares(panel, p, mergeWeight(taken, p), delta, sums);
        runningMean += delta * (static_cast<double>(p) / static_cast<double>(taken + p));
        taken += p;
    });
    return taken;
}

// The Gram core's products, in registers.  Both of its products have one
// shape: out(:, b) (+)= sum over t of V(:, t) x_b(t), where V's columns are
// the k (padded to whole packets) entries of one row of Z or of P Z, and the
// x_b are columns or rows of the panel, read as scalars.  A tile keeps
// `Packets` packets by `Scalars` columns of out in registers: 24 of the 32
// with AVX-512, 12 of the 16 below it.
namespace gram {

using Packet = Eigen::internal::packet_traits<double>::type;
constexpr int lanes = Eigen::internal::packet_traits<double>::size;
constexpr int maxPackets = 3;
constexpr int maxScalars = lanes >= 8 ? 8 : 4;

// x_b(t) is x[b * scalarStep + t * depthStep]; V's column t starts at
// V + t * ldv; out's column b at out + b * ldo.  The loops have constant
// bounds: unrolled, the sums stay in registers (left as loops at -O2, GCC
// keeps them in memory, at a third of the speed).
template <int Packets, int Scalars>
void tile(const double* V, std::ptrdiff_t ldv, const double* x, std::ptrdiff_t scalarStep,
          std::ptrdiff_t depthStep, std::ptrdiff_t depth, bool accumulate, double* out,
          std::ptrdiff_t ldo) {
    using namespace Eigen::internal;
    Packet sums[Packets][Scalars];
#pragma GCC unroll 8
    for (int c = 0; c < Packets; ++c)
#pragma GCC unroll 8
        for (int b = 0; b < Scalars; ++b) sums[c][b] = pset1<Packet>(0.0);
    for (std::ptrdiff_t t = 0; t < depth; ++t) {
        Packet v[Packets];
#pragma GCC unroll 8
        for (int c = 0; c < Packets; ++c) v[c] = ploadu<Packet>(V + t * ldv + c * lanes);
        const double* row = x + t * depthStep;
#pragma GCC unroll 8
        for (int b = 0; b < Scalars; ++b) {
            const Packet scalar = pset1<Packet>(row[b * scalarStep]);
#pragma GCC unroll 8
            for (int c = 0; c < Packets; ++c) sums[c][b] = pmadd(v[c], scalar, sums[c][b]);
        }
    }
#pragma GCC unroll 8
    for (int b = 0; b < Scalars; ++b)
#pragma GCC unroll 8
        for (int c = 0; c < Packets; ++c) {
            double* target = out + b * ldo + c * lanes;
            pstoreu(target, accumulate ? padd(ploadu<Packet>(target), sums[c][b]) : sums[c][b]);
        }
}

// tile<Packets, scalars>, for scalars from 1 to Scalars: only the widths
// this build's tiles take are made.
template <int Packets, int Scalars>
struct TileOfWidth {
    static void run(int scalars, const double* V, std::ptrdiff_t ldv, const double* x,
                    std::ptrdiff_t scalarStep, std::ptrdiff_t depthStep, std::ptrdiff_t depth,
                    bool accumulate, double* out, std::ptrdiff_t ldo) {
        if (scalars == Scalars)
            tile<Packets, Scalars>(V, ldv, x, scalarStep, depthStep, depth, accumulate, out, ldo);
        else
            TileOfWidth<Packets, Scalars - 1>::run(scalars, V, ldv, x, scalarStep, depthStep, depth,
                                                   accumulate, out, ldo);
    }
};

template <int Packets>
struct TileOfWidth<Packets, 0> {
    static void run(int, const double*, std::ptrdiff_t, const double*, std::ptrdiff_t,
                    std::ptrdiff_t, std::ptrdiff_t, bool, double*, std::ptrdiff_t) {}
};

// out (rows x count, columns ldo apart) (+)= the sum over depth of V(:, t)
// x_b(t), V's rows being a whole number of packets.
void products(const double* V, std::ptrdiff_t ldv, std::ptrdiff_t rows, const double* x,
              std::ptrdiff_t scalarStep, std::ptrdiff_t depthStep, std::ptrdiff_t depth,
              std::ptrdiff_t count, bool accumulate, double* out, std::ptrdiff_t ldo) {
    for (std::ptrdiff_t first = 0; first < rows;) {
        // the packets in tiles of three, or two where four are left
        const std::ptrdiff_t left = (rows - first) / lanes;
        const int packets =
            left == 4 ? 2 : static_cast<int>(std::min<std::ptrdiff_t>(maxPackets, left));
        for (std::ptrdiff_t b = 0; b < count; b += maxScalars) {
            const int scalars = static_cast<int>(std::min<std::ptrdiff_t>(maxScalars, count - b));
            const double* v = V + first;
            double* o = out + b * ldo + first;
            const double* xb = x + b * scalarStep;
            if (packets == 3)
                TileOfWidth<3, maxScalars>::run(scalars, v, ldv, xb, scalarStep, depthStep, depth,
                                                accumulate, o, ldo);
            else if (packets == 2)
                TileOfWidth<2, maxScalars>::run(scalars, v, ldv, xb, scalarStep, depthStep, depth,
                                                accumulate, o, ldo);
            else
                TileOfWidth<1, maxScalars>::run(scalars, v, ldv, xb, scalarStep, depthStep, depth,
                                                accumulate, o, ldo);
        }
        first += packets * lanes;
    }
}

// Rows per panel: the panel's rows of each column and the products' tiles
// stay in cache between the two products (measured fastest at 128 rows
// from 200 to 3000 columns, on every build).
constexpr std::ptrdiff_t panelRows = 128;

}  // namespace gram

void addCentredGram(const double* A, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t lda,
                    const double* shift, const double* remainder, const double* scale,
                    const double* Z, std::ptrdiff_t k, double* W) {
    if (m == 0 || n == 0 || k == 0) return;
    // Each panel is copied once, less the centre taken as a shift near the
    // data (exact there) and then its remainder, so that a large mean costs
    // no digits, and over the scale.  Both products then read it from cache:
    // Y = P Z, one row of Y per column of the transposed Yt, and W += t(P) Y,
    // as the columns of Wt.  k is padded to whole packets with zero rows of
    // Zt, whose rows of Yt and Wt are never read back.
    const std::ptrdiff_t padded = (k + gram::lanes - 1) / gram::lanes * gram::lanes;
    const std::ptrdiff_t rows = std::min(gram::panelRows, m);
    Eigen::MatrixXd panel(rows, n), projected(padded, rows);
    Eigen::MatrixXd zt = Eigen::MatrixXd::Zero(padded, n), wt = Eigen::MatrixXd::Zero(padded, n);
    zt.topRows(k) = Eigen::Map<const Eigen::MatrixXd>(Z, n, k).transpose();
    for (std::ptrdiff_t start = 0; start < m; start += rows) {
        const std::ptrdiff_t p = std::min(rows, m - start);
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            // one pass over the column (x - s) - r takes no more than x - s
            const Eigen::Map<const Eigen::ArrayXd> source(A + start + j * lda, p);
            const double s = shift[j], r = remainder != nullptr ? remainder[j] : 0.0;
            auto column = panel.col(j).head(p).array();
            if (scale != nullptr)
                column = ((source - s) - r) / scale[j];
            else
                column = (source - s) - r;
        }
        // Yt(:, i) = sum over j of Zt(:, j) P(i, j)
        gram::products(zt.data(), padded, padded, panel.data(), 1, rows, n, p, false,
                       projected.data(), padded);
        // Wt(:, j) += sum over i of Yt(:, i) P(i, j)
        gram::products(projected.data(), padded, padded, panel.data(), rows, 1, p, n, true,
                       wt.data(), padded);
    }
    Eigen::Map<Eigen::MatrixXd>(W, n, k) += wt.topRows(k).transpose();
}

// Columns from which addRowsToFactor() leaves the panel's QR to Eigen,
// whose blocked QR updates with products that its own loop of reflections
// (level 2, as Eigen's own below 48 columns) does not match from there:
// below, the loop measured as fast or faster on every build.
constexpr std::ptrdiff_t blockedFactorColumns = 100;

// Rows per panel of addRowsToFactor(): the panel and the factor stacked on
// it fit in a core's cache (about 512 KB), so that each Householder step
// reads them from there, and there are at least four rows a column, so that
// the factor's rows carried along stay a small part of the work.  Never
// more than 1024 below blockedFactorColumns: the panel's sums, which round
// more the longer they are, are what is left of the error once the
// factor's rows are carried exactly (on the ill-conditioned quadratic in
// one block of 350,000 rows the baseline build was off by 1.4e-9 with
// panels of 2048 rows, by 6.5e-10 with 1024), and the speed did not suffer.
inline std::ptrdiff_t factorPanelRows(std::ptrdiff_t n) {
    const std::ptrdiff_t rows =
        std::max<std::ptrdiff_t>(4 * n, (std::ptrdiff_t(1) << 16) / std::max<std::ptrdiff_t>(1, n));
    return n < blockedFactorColumns ? std::min<std::ptrdiff_t>(rows, 1024) : rows;
}

namespace factor {

// Householder QR is exact under a power of two on a column: each
// reflection is made from its own column and is linear in the others.  So
// a column whose largest entry is beyond 2^255 or below 2^-256 is taken
// times the power of two that brings that entry to [1, 2), and its column
// of the factor is taken back by the same power: the reflections' norms
// sum its squares, which would overflow there, or underflow and lose the
// digits of what is left of it once orthogonalised.  Other columns are left
// as they are, so that ordinary data give the same bits.
inline int columnExponent(const double largest) {
    if (!std::isfinite(largest) || !(largest > 0)) return 0;
    const int exponent = std::ilogb(largest);
    return exponent > 255 || exponent < -256 ? std::max(exponent, -1022) : 0;
}

// Copies the p values of `from` (times those of `scale`, where it is not
// null) to `to`, and returns the largest magnitude among them: in the
// copy's own loop, which waits on memory anyway.
inline double copyScanned(const double* from, const double* scale, std::ptrdiff_t p, double* to) {
    using namespace Eigen::internal;
    using Packet = packet_traits<double>::type;
    constexpr std::ptrdiff_t lanes = packet_traits<double>::size;
    Packet largest = pset1<Packet>(0.0);
    std::ptrdiff_t i = 0;
    if (scale == nullptr) {
        for (; i + lanes <= p; i += lanes) {
            const Packet value = ploadu<Packet>(from + i);
            pstoreu(to + i, value);
            largest = pmax(largest, pabs(value));
        }
    } else {
        for (; i + lanes <= p; i += lanes) {
            const Packet value = pmul(ploadu<Packet>(from + i), ploadu<Packet>(scale + i));
            pstoreu(to + i, value);
            largest = pmax(largest, pabs(value));
        }
    }
    double result = predux_max(largest);
    for (; i < p; ++i) {
        to[i] = scale == nullptr ? from[i] : from[i] * scale[i];
        result = std::max(result, std::abs(to[i]));
    }
    return result;
}

// The columns' powers of two (columnExponent() of the largest magnitude of
// each column of `top` and of the panel's, `largest`), applied to `top`,
// to `more` where it is not null, and to the panel.
inline void scaleColumns(Eigen::Ref<Eigen::MatrixXd> panel, const std::vector<double>& largest,
                         Eigen::MatrixXd& top, Eigen::MatrixXd* more, std::vector<int>& exponent) {
    for (std::ptrdiff_t j = 0; j < panel.cols(); ++j) {
        exponent[j] = columnExponent(std::max(largest[j], top.col(j).cwiseAbs().maxCoeff()));
        if (exponent[j] == 0) continue;
        const double unit = std::ldexp(1.0, -exponent[j]);
        panel.col(j) *= unit;
        top.col(j) *= unit;
        if (more != nullptr) more->col(j) *= unit;
    }
}

inline void unscaleColumns(Eigen::MatrixXd& top, Eigen::MatrixXd* more,
                           const std::vector<int>& exponent) {
    for (std::ptrdiff_t j = 0; j < top.cols(); ++j) {
        if (exponent[j] == 0) continue;
        const double unit = std::ldexp(1.0, exponent[j]);
        top.col(j) *= unit;
        if (more != nullptr) more->col(j) *= unit;
    }
}

// s + e = a + b exactly (|a| >= |b| for the fast one).
inline void twoSum(double a, double b, double& s, double& e) {
    s = a + b;
    const double z = s - a;
    e = (a - (s - z)) + (b - z);
}

inline void fastTwoSum(double a, double b, double& s, double& e) {
    s = a + b;
    e = b - (s - a);
}

// The factor hi + lo (upper triangular, each entry a double-double) becomes
// that of itself stacked on the panel (overwritten).  Reflection k spans the
// factor's row k and the panel's rows, the only nonzeros below the rows
// before it, so no reflection passes over the factor's other rows.  The
// factor's rows hold the sums of all the rows before, and a chain of panels
// would round them at each one: an error at their scale, which an
// ill-conditioned fit magnifies by its condition number (the quadratic in
// one block of 350,000 rows was off by 3e-9, 2.5 times lm()'s error).
// Carried in double-double they are rounded once, when the factor is
// returned, and what is left is the panels' own rounding (3.7e-10 there).
// The reflections are Eigen's (beta of the sign opposite to the
// diagonal's); each is made in double but for its norm, its effect on the
// factor's row applied in double-double.
inline void addPanel(Eigen::Ref<Eigen::MatrixXd> panel, Eigen::MatrixXd& hi, Eigen::MatrixXd& lo,
                     Eigen::VectorXd& sums) {
    const std::ptrdiff_t n = panel.cols();
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        auto tail = panel.col(k);
        const double squares = tail.squaredNorm();
        // what Eigen leaves: the column as it is
        if (squares <= std::numeric_limits<double>::min()) continue;
        const double ah = hi(k, k), al = lo(k, k);
        // alpha^2 + squares, its root and beta, in double-double
        const double a2 = ah * ah, a2low = std::fma(ah, ah, -a2) + 2 * ah * al;
        double sh, sl;
        twoSum(a2, squares, sh, sl);
        fastTwoSum(sh, sl + a2low, sh, sl);
        const double root = std::sqrt(sh), rootLow = (std::fma(-root, root, sh) + sl) / (2 * root);
        const double bh = ah >= 0 ? -root : root, bl = ah >= 0 ? -rootLow : rootLow;
        const double tau = (bh - ah) / bh;
        tail *= 1.0 / (ah - bh);
        hi(k, k) = bh;
        lo(k, k) = bl;
        const std::ptrdiff_t rest = n - k - 1;
        if (rest == 0) continue;
        auto right = panel.rightCols(rest);
        auto steps = sums.head(rest);
        steps.noalias() = right.transpose() * tail;
        for (std::ptrdiff_t j = k + 1; j < n; ++j) {
            // w = r + the panel's part, step = tau w, r -= step
            double wh, wl;
            twoSum(hi(k, j), steps(j - k - 1), wh, wl);
            fastTwoSum(wh, wl + lo(k, j), wh, wl);
            const double ph = tau * wh, pl = std::fma(tau, wh, -ph) + tau * wl;
            double rh, rl;
            twoSum(hi(k, j), -ph, rh, rl);
            fastTwoSum(rh, rl + (lo(k, j) - pl), hi(k, j), lo(k, j));
            steps(j - k - 1) = ph;
        }
        right.noalias() -= tail * steps.transpose();
    }
}

}  // namespace factor

void addRowsToFactor(double* R, std::ptrdiff_t n, const double* const* columns, std::ptrdiff_t m,
                     const double* rowScale) {
    if (m == 0 || n == 0) return;
    const std::ptrdiff_t panel = std::min(factorPanelRows(n), m);
    Eigen::Map<Eigen::MatrixXd> factor(R, n, n);
    std::vector<int> exponent(n);
    std::vector<double> largest(n);
    Eigen::VectorXd steps(n);
    const bool own = n < blockedFactorColumns;
    // own: the panel alone, the factor in hi + lo; else the factor stacked
    // on the panel in `work`, the QR Eigen's
    Eigen::MatrixXd work(own ? panel : n + panel, n), hi = factor.triangularView<Eigen::Upper>();
    Eigen::MatrixXd lo = own ? Eigen::MatrixXd::Zero(n, n) : Eigen::MatrixXd();
    const std::ptrdiff_t below = own ? 0 : n;
    for (std::ptrdiff_t start = 0; start < m; start += panel) {
        const std::ptrdiff_t p = std::min(panel, m - start);
        for (std::ptrdiff_t j = 0; j < n; ++j)
            largest[j] = factor::copyScanned(columns[j] + start,
                                             rowScale != nullptr ? rowScale + start : nullptr, p,
                                             work.col(j).data() + below);
        auto rows = work.middleRows(below, p);
        factor::scaleColumns(rows, largest, hi, own ? &lo : nullptr, exponent);
        if (own) {
            factor::addPanel(rows, hi, lo, steps);
        } else {
            work.topRows(n) = hi;
            // in place: the factor is left in the upper triangle
            Eigen::Ref<Eigen::MatrixXd> stacked = work.topRows(n + p);
            const Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(stacked);
            hi = work.topRows(n).triangularView<Eigen::Upper>();
        }
        factor::unscaleColumns(hi, own ? &lo : nullptr, exponent);
    }
    // hi holds hi + lo rounded
    factor = hi;
}

}  // namespace TRELMORA_CORES_NAMESPACE

extern const NumericCores TRELMORA_CORES_TABLE = {TRELMORA_CORES_NAME,
                                                  &TRELMORA_CORES_NAMESPACE::addLowerCrossprod,
                                                  &TRELMORA_CORES_NAMESPACE::lowerEigenvalues,
                                                  &TRELMORA_CORES_NAMESPACE::centredMoments,
                                                  &TRELMORA_CORES_NAMESPACE::addCrossprod,
                                                  &TRELMORA_CORES_NAMESPACE::centredCrossMoments,
                                                  &TRELMORA_CORES_NAMESPACE::columnMoments,
                                                  &TRELMORA_CORES_NAMESPACE::addCentredGram,
                                                  &TRELMORA_CORES_NAMESPACE::addRowsToFactor};

}  // namespace trelmora
