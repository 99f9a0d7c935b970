/*
 * Computes t(P) %*% (P %*% Z) without holding P whole: shapes are checked first, the selected core
 * works from A in place, and its plain buffer becomes an R matrix inside guardRErrors.
 */
#include "kernels.h"
#include "r_results.h"
#include "symmetric_result.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <stdexcept>

Rcpp::RObject centredGramRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first, Eigen::Index count,
                              Eigen::Map<Eigen::MatrixXd> center, const double* scale,
                              Eigen::Map<Eigen::MatrixXd> Z) {
    trelmora::checkRowRange(A.rows(), first, count);
    const Eigen::Index n = A.cols();
    // the centre: a column of n, or two (a shift and its remainder)
    if (center.rows() != n || center.cols() > 2 || Z.rows() != n)
        throw std::invalid_argument(
            "the centre and the block of vectors must have a row per column");
    // Storage is column-major, so the second column starts n doubles in: at entry 3 for n = 3.
    const double* remainder = center.cols() == 2 ? center.data() + n : nullptr;
    // The core adds to this buffer, and returns without touching it when count is 0, so it must
    // start at zero.
    Eigen::MatrixXd projected = Eigen::MatrixXd::Zero(n, Z.cols());
    trelmora::selectedCores().addCentredGram(A.data() + first, count, n, A.rows(), center.data(),
                                             remainder, scale, Z.data(), Z.cols(),
                                             projected.data());
    Rcpp::RObject matrix;
    trelmora::guardRErrors([&] {
        matrix = trelmora::numericMatrix(projected.data(), n, Z.cols());
        return R_NilValue;
    });
    return matrix;
}
