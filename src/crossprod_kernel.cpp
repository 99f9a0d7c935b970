#include "huge_pages.h"
#include "kernels.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

namespace {

// t(A) %*% A: a rank update of the lower triangle of a zero matrix (A is read
// in place, once as t(A) and once as A), then mirrored, so that the result is
// symmetric bit for bit.
// An n x n matrix whose storage has not been touched yet, advised for huge
// pages (see huge_pages.h).
Eigen::MatrixXd untouchedMatrix(Eigen::Index n) {
    Eigen::MatrixXd matrix(n, n);
    trelmora::adviseHugePages(matrix.data(), matrix.size());
    return matrix;
}

Eigen::MatrixXd symmetricCrossprod(const Eigen::Map<Eigen::MatrixXd>& A) {
    const Eigen::Index n = A.cols();
    Eigen::MatrixXd lower = untouchedMatrix(n);
    lower.setZero();
    trelmora::selectedCores().addLowerCrossprod(A.data(), A.rows(), n, lower.data());
    Eigen::MatrixXd full = untouchedMatrix(n);
    full = lower.selfadjointView<Eigen::Lower>();
    return full;
}

}  // namespace

Rcpp::RObject crossprodRcpp(Eigen::Map<Eigen::MatrixXd> A) {
    const Eigen::MatrixXd product = symmetricCrossprod(A);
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
