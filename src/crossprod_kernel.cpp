/*
 * Computes cross-products over whole matrices or row ranges and wraps them as R objects. Both
 * one-matrix entry points share a helper that returns a one-element named list, while the
 * two-matrix one returns a bare matrix. The arithmetic runs on raw pointers through the selected
 * cores, and R allocations run under guardRErrors.
 */
#include "kernels.h"
#include "r_results.h"
#include "symmetric_result.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

namespace {

// t(B) %*% B for B, the `count` rows of A from row `first` on: a rank update
// of the lower triangle of a zero matrix (B is read in place, once as t(B)
// and once as B), then mirrored.
Rcpp::RObject namedCrossprod(const Eigen::Map<Eigen::MatrixXd>& A, Eigen::Index first,
                             Eigen::Index count) {
    trelmora::SymmetricResult product(A.cols());
    // The stride stays A.rows(), not count: with 10 rows, first = 4 and count = 3, column j is
    // read from offset 4 + 10j.
    trelmora::selectedCores().addLowerCrossprod(A.data() + first, count, A.cols(), A.rows(),
                                                product.lower());
    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        // The RObject protects the list, so only names needs Rf_protect across the later
        // allocations.
        list = Rf_allocVector(VECSXP, 1);
        SEXP names = Rf_protect(Rf_allocVector(STRSXP, 1));
        SET_VECTOR_ELT(list, 0, product.mirrored());
        SET_STRING_ELT(names, 0, Rf_mkChar("crossprod(A)"));
        Rf_setAttrib(list, Rf_install("names"), names);
        Rf_unprotect(1);
        return R_NilValue;
    });
    return list;
}

}  // namespace

Rcpp::RObject crossprodRcpp(Eigen::Map<Eigen::MatrixXd> A) {
    return namedCrossprod(A, 0, A.rows());
}

Rcpp::RObject crossprodRowsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                Eigen::Index count) {
    // Must come first, since namedCrossprod offsets the data pointer unchecked.
    trelmora::checkRowRange(A.rows(), first, count);
    return namedCrossprod(A, first, count);
}

Rcpp::RObject crossprodPairRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index firstA,
                                Eigen::Map<Eigen::MatrixXd> B, Eigen::Index firstB,
                                Eigen::Index count) {
    trelmora::checkRowRange(A.rows(), firstA, count);
    trelmora::checkRowRange(B.rows(), firstB, count);
    // Zeroed because addCrossprod adds to its output.
    Eigen::MatrixXd product = Eigen::MatrixXd::Zero(A.cols(), B.cols());
    trelmora::selectedCores().addCrossprod(A.data() + firstA, A.rows(), A.cols(), B.data() + firstB,
                                           B.rows(), B.cols(), count, product.data());
    Rcpp::RObject matrix;
    trelmora::guardRErrors([&] {
        matrix = trelmora::numericMatrix(product.data(), A.cols(), B.cols());
        return R_NilValue;
    });
    return matrix;
}
