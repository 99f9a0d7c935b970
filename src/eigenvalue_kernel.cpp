#include "kernels.h"
#include <trelmora/numeric_cores.h>
#include <trelmora/vector_sink.h>

#include <stdexcept>
#include <string>

Eigen::VectorXd getEigenValuesRcpp(Eigen::Map<Eigen::MatrixXd> M) {
    // The solver assumes a square matrix; anything else would have it write
    // past its buffers.
    if (M.rows() != M.cols())
        throw std::invalid_argument("non-square matrix: " + std::to_string(M.rows()) + " x " +
                                    std::to_string(M.cols()));
    Eigen::VectorXd values;
    if (M.rows() == 0) return values;
    // Unconverged values are unsorted and meaningless; never pass them off as a result.
    if (!trelmora::selectedCores().lowerEigenvalues(M.data(), M.rows(), &trelmora::resizeVector,
                                                    &values))
        throw std::runtime_error("eigenvalue solver did not converge");
    return values;
}
