#include "kernels.h"
#include <trelmora/numeric_cores.h>

#include <stdexcept>
#include <string>

namespace {

double* resizeTo(void* result, std::ptrdiff_t n) {
    Eigen::VectorXd& values = *static_cast<Eigen::VectorXd*>(result);
    values.resize(n);
    return values.data();
}

}  // namespace

Eigen::VectorXd getEigenValuesRcpp(Eigen::Map<Eigen::MatrixXd> M) {
    // The solver assumes a square matrix; anything else would have it write
    // past its buffers.
    if (M.rows() != M.cols())
        throw std::invalid_argument("non-square matrix: " + std::to_string(M.rows()) + " x " +
                                    std::to_string(M.cols()));
    Eigen::VectorXd values;
    if (M.rows() == 0) return values;
    // Unconverged values are unsorted and meaningless; never pass them off as a result.
    if (!trelmora::selectedCores().lowerEigenvalues(M.data(), M.rows(), &resizeTo, &values))
        throw std::runtime_error("eigenvalue solver did not converge");
    return values;
}
