#include "kernels.h"

#include <stdexcept>
#include <string>

Eigen::VectorXd getEigenValuesRcpp(Eigen::Map<Eigen::MatrixXd> M) {
    // The solver assumes a square matrix; anything else would have it write
    // past its buffers.
    if (M.rows() != M.cols())
        throw std::invalid_argument("non-square matrix: " + std::to_string(M.rows()) + " x " +
                                    std::to_string(M.cols()));
    if (M.rows() == 0) return Eigen::VectorXd();

    // The working copy is a temporary: gone as soon as the solver is built.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(Eigen::MatrixXd(M),
                                                                Eigen::EigenvaluesOnly);
    // Unconverged values are unsorted and meaningless; never pass them off as a result.
    if (solver.info() != Eigen::Success)
        throw std::runtime_error("eigenvalue solver did not converge");
    return Eigen::VectorXd(solver.eigenvalues());
}
