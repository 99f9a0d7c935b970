#include "kernels.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

namespace {

// t(A) %*% A: a rank update of the lower triangle of a zero matrix (A is read
// in place, once as t(A) and once as A), then mirrored, so that the result is
// symmetric bit for bit.
Eigen::MatrixXd symmetricCrossprod(const Eigen::Map<Eigen::MatrixXd>& A) {
    const Eigen::Index n = A.cols();
    Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(n, n);
    trelmora::selectedCores().addLowerCrossprod(A.data(), A.rows(), n, lower.data());
    return lower.selfadjointView<Eigen::Lower>();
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
