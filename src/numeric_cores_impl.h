// One source for every build of the numeric cores; the including file names
// the build (TRELMORA_CORES_NAME, its namespace TRELMORA_CORES_NAMESPACE and
// table TRELMORA_CORES_TABLE) and may rename Eigen's namespace so that its
// templates stay apart from the other builds'.
// Nothing here may need a static initialiser: a wide build must run no code
// before the CPU has been checked.
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <trelmora/numeric_cores.h>

namespace trelmora {
namespace TRELMORA_CORES_NAMESPACE {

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
    result.selfadjointView<Eigen::Lower>().rankUpdate(a.transpose());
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

// Copies the `rows` rows of A (columns lda apart) into the panel's first
// rows, less `shift`, those holding a NaN left out where completeRows asks;
// their number.  Before the first panel is taken, `shift` is set to that
// panel's column means.
std::ptrdiff_t copyPanel(const double* A, std::ptrdiff_t rows, std::ptrdiff_t n, std::ptrdiff_t lda,
                         bool completeRows, bool first, std::vector<unsigned char>& keep,
                         Eigen::Ref<Eigen::VectorXd> shift, Eigen::MatrixXd& panel) {
    std::ptrdiff_t taken = rows;
    if (completeRows) {
        std::fill(keep.begin(), keep.begin() + rows, 1);
        for (std::ptrdiff_t j = 0; j < n; ++j)
            for (std::ptrdiff_t i = 0; i < rows; ++i)
                if (std::isnan(A[i + j * lda])) keep[i] = 0;
        taken = std::count(keep.begin(), keep.begin() + rows, 1);
    }
    if (taken == 0) return 0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double* source = A + j * lda;
        auto column = panel.col(j).head(taken);
        if (completeRows && taken < rows) {
            std::ptrdiff_t k = 0;
            for (std::ptrdiff_t i = 0; i < rows; ++i)
                if (keep[i]) column(k++) = source[i];
            if (first) shift(j) = column.mean();
            column.array() -= shift(j);
        } else if (first) {
            // the mean of the panel's own copy: a sum read where the data lies
            // would add in an order that depends on its address
            std::copy(source, source + rows, column.data());
            shift(j) = column.mean();
            column.array() -= shift(j);
        } else {
            column = Eigen::Map<const Eigen::VectorXd>(source, rows).array() - shift(j);
        }
    }
    return taken;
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
    // cache, then
    // merged with the rows before it by the pairwise update of means and
    // co-moments.  The update's rank-one term rides in the panel's spare
    // last row, so each panel costs one rank update.
    const std::ptrdiff_t capacity = panelRows(n);
    Eigen::MatrixXd panel(capacity + 1, n);
    Eigen::VectorXd delta(n);
    std::vector<unsigned char> keep(completeRows ? capacity : 0);
    Eigen::Map<Eigen::VectorXd> shifted(shift, n), runningMean(mean, n);
    Eigen::Map<Eigen::MatrixXd> result(lower, n, n);
    std::ptrdiff_t taken = 0;
    for (std::ptrdiff_t start = 0; start < m; start += capacity) {
        const std::ptrdiff_t rows = std::min(capacity, m - start);
        const std::ptrdiff_t p =
            copyPanel(A + start, rows, n, lda, completeRows, taken == 0, keep, shifted, panel);
        if (p == 0) continue;
        const double before = static_cast<double>(taken), total = before + static_cast<double>(p);
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            auto column = panel.col(j).head(p);
            const double panelMean = column.mean();
            column.array() -= panelMean;
            delta(j) = panelMean - runningMean(j);
        }
        std::ptrdiff_t depth = p;
        if (taken > 0)
            panel.row(depth++) =
                std::sqrt(before * static_cast<double>(p) / total) * delta.transpose();
        result.selfadjointView<Eigen::Lower>().rankUpdate(panel.topRows(depth).transpose());
        runningMean += delta * (static_cast<double>(p) / total);
        taken += p;
    }
    return taken;
}

}  // namespace TRELMORA_CORES_NAMESPACE

extern const NumericCores TRELMORA_CORES_TABLE = {
    TRELMORA_CORES_NAME, &TRELMORA_CORES_NAMESPACE::addLowerCrossprod,
    &TRELMORA_CORES_NAMESPACE::lowerEigenvalues, &TRELMORA_CORES_NAMESPACE::centredMoments};

}  // namespace trelmora
