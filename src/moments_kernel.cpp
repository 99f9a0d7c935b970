#include "kernels.h"
#include "symmetric_result.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <algorithm>
#include <cmath>
#include <vector>

Rcpp::RObject centredMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                 Eigen::Index count, bool completeRows) {
    trelmora::checkRowRange(A.rows(), first, count);
    const Eigen::Index n = A.cols();
    trelmora::SymmetricResult comoments(n);
    Eigen::VectorXd shift(n), mean(n);
    const double taken = static_cast<double>(
        trelmora::selectedCores().centredMoments(A.data() + first, count, n, A.rows(), completeRows,
                                                 shift.data(), mean.data(), comoments.lower()));
    // Which columns hold a NaN (R's NA among them), told apart from those
    // made NaN by an infinite value: cov() gives NA for the former only.
    // Only a column whose moments came out NaN can hold one.
    std::vector<int> missing(n, 0);
    if (!completeRows)
        for (Eigen::Index j = 0; j < n; ++j)
            if (std::isnan(shift(j) + mean(j)) || std::isnan(comoments.lowerAt(j, j))) {
                const double* column = A.data() + first + j * A.rows();
                missing[j] =
                    std::any_of(column, column + count, [](double x) { return std::isnan(x); });
            }
    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        list = Rf_allocVector(VECSXP, 5);
        const char* fields[] = {"n", "shift", "mean", "C", "missing"};
        SEXP names = Rf_protect(Rf_allocVector(STRSXP, 5));
        for (int i = 0; i < 5; ++i) SET_STRING_ELT(names, i, Rf_mkChar(fields[i]));
        Rf_setAttrib(list, R_NamesSymbol, names);
        SET_VECTOR_ELT(list, 0, Rf_ScalarReal(taken));
        SET_VECTOR_ELT(list, 1,
                       Rcpp::RcppEigen::eigen_wrap_plain_dense(shift, Rcpp::traits::true_type()));
        SET_VECTOR_ELT(list, 2,
                       Rcpp::RcppEigen::eigen_wrap_plain_dense(mean, Rcpp::traits::true_type()));
        SET_VECTOR_ELT(list, 3, comoments.mirrored());
        SEXP flags = SET_VECTOR_ELT(list, 4, Rf_allocVector(LGLSXP, n));
        std::copy(missing.begin(), missing.end(), LOGICAL(flags));
        Rf_unprotect(1);
        return R_NilValue;
    });
    return list;
}
