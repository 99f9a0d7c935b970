#include "kernels.h"
#include "symmetric_result.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <algorithm>

Rcpp::RObject centredMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                 Eigen::Index count, bool completeRows) {
    trelmora::checkRowRange(A.rows(), first, count);
    const Eigen::Index n = A.cols();
    trelmora::SymmetricResult comoments(n);
    Eigen::VectorXd shift(n), mean(n);
    const double taken = static_cast<double>(trelmora::selectedCores().centredMoments(
        A.data() + first, count, n, A.rows(), completeRows, shift.data(), mean.data(),
        comoments.lower()));
    comoments.mirror();
    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        list = Rf_allocVector(VECSXP, 4);
        const char* fields[] = {"n", "shift", "mean", "C"};
        SEXP names = Rf_protect(Rf_allocVector(STRSXP, 4));
        for (int i = 0; i < 4; ++i) SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
        Rf_setAttrib(list, R_NamesSymbol, names);
        SET_VECTOR_ELT(list, 0, Rf_ScalarReal(taken));
        SET_VECTOR_ELT(list, 1, Rcpp::RcppEigen::eigen_wrap_plain_dense(shift, Rcpp::traits::true_type()));
        SET_VECTOR_ELT(list, 2, Rcpp::RcppEigen::eigen_wrap_plain_dense(mean, Rcpp::traits::true_type()));
        SET_VECTOR_ELT(list, 3, comoments.wrap());
        Rf_unprotect(1);
        return R_NilValue;
    });
    return list;
}
