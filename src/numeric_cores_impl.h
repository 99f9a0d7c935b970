// One source for every build of the numeric cores; the including file names
// the build (TRELMORA_CORES_NAME, its namespace TRELMORA_CORES_NAMESPACE and
// table TRELMORA_CORES_TABLE) and may rename Eigen's namespace so that its
// templates stay apart from the other builds'.
// Nothing here may need a static initialiser: a wide build must run no code
// before the CPU has been checked.
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cstddef>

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

}  // namespace TRELMORA_CORES_NAMESPACE

extern const NumericCores TRELMORA_CORES_TABLE = {TRELMORA_CORES_NAME,
                                                  &TRELMORA_CORES_NAMESPACE::addLowerCrossprod,
                                                  &TRELMORA_CORES_NAMESPACE::lowerEigenvalues};

}  // namespace trelmora
