#include "kernels.h"
#include "r_results.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <stdexcept>
#include <vector>

namespace {

Rcpp::RObject factorMatrix(const Eigen::MatrixXd& factor) {
    Rcpp::RObject matrix;
    trelmora::guardRErrors([&] {
        matrix = trelmora::numericMatrix(factor.data(), factor.rows(), factor.cols());
        return R_NilValue;
    });
    return matrix;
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

Rcpp::RObject stackedFactorRcpp(Eigen::Map<Eigen::MatrixXd> upper,
                                Eigen::Map<Eigen::MatrixXd> lower) {
    const Eigen::Index n = upper.cols();
    if (upper.rows() != n || lower.rows() != n || lower.cols() != n)
        throw std::invalid_argument("the two factors must be square and of one size");
    std::vector<const double*> columns;
    columns.reserve(n);
    for (Eigen::Index j = 0; j < n; ++j) columns.push_back(lower.data() + j * n);
    Eigen::MatrixXd factor = upper.triangularView<Eigen::Upper>();
    trelmora::selectedCores().addRowsToFactor(factor.data(), n, columns.data(), n, nullptr);
    return factorMatrix(factor);
}
