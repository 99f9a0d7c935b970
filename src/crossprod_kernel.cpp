#include "huge_pages.h"
#include "kernels.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <stdexcept>
#include <string>

namespace {

// An n x n matrix whose storage has not been touched yet, advised for huge
// pages (see huge_pages.h).
Eigen::MatrixXd untouchedMatrix(Eigen::Index n) {
    Eigen::MatrixXd matrix(n, n);
    trelmora::adviseHugePages(matrix.data(), matrix.size());
    return matrix;
}

// t(B) %*% B for B, the `count` rows of A from row `first` on: a rank update
// of the lower triangle of a zero matrix (B is read in place, once as t(B)
// and once as B), then mirrored, so that the result is symmetric bit for bit.
Eigen::MatrixXd symmetricCrossprod(const Eigen::Map<Eigen::MatrixXd>& A, Eigen::Index first,
                                   Eigen::Index count) {
    const Eigen::Index n = A.cols();
    Eigen::MatrixXd lower = untouchedMatrix(n);
    lower.setZero();
    trelmora::selectedCores().addLowerCrossprod(A.data() + first, count, n, A.rows(), lower.data());
    Eigen::MatrixXd full = untouchedMatrix(n);
    full = lower.selfadjointView<Eigen::Lower>();
    return full;
}

Rcpp::RObject namedCrossprod(const Eigen::MatrixXd& product) {
    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        list = Rf_allocVector(VECSXP, 1);
        SEXP names = Rf_protect(Rf_allocVector(STRSXP, 1));
        SET_VECTOR_ELT(list, 0, Rcpp::wrap(product));
        SET_STRING_ELT(names, 0, Rf_mkChar("crossprod(A)"));
        Rf_setAttrib(list, Rf_install("names"), names);
        Rf_unprotect(1);
        return R_NilValue;
    });
    return list;
}

}  // namespace

Rcpp::RObject crossprodRcpp(Eigen::Map<Eigen::MatrixXd> A) {
    return namedCrossprod(symmetricCrossprod(A, 0, A.rows()));
}

Rcpp::RObject crossprodRowsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                Eigen::Index count) {
    if (first < 0 || count < 0 || count > A.rows() - first)
        throw std::out_of_range("rows " + std::to_string(first + 1) + " to " +
                                std::to_string(first + count) + " are not rows of a matrix of " +
                                std::to_string(A.rows()) + " rows");
    return namedCrossprod(symmetricCrossprod(A, first, count));
}
