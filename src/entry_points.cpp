// The two functions R calls through .Call, found by their exported names.
#include "kernels.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

RcppExport SEXP trelmora_crossprodRcpp(SEXP A) {
    return trelmora::finishCall(trelmora::guardedCall(
        A, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const Rcpp::RObject product = crossprodRcpp(view);
            trelmora::guardRErrors([&] {
                frame.hold(product);
                return R_NilValue;
            });
        }));
}

RcppExport SEXP trelmora_getEigenValuesRcpp(SEXP M) {
    return trelmora::finishCall(trelmora::guardedCall(
        M, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const Eigen::VectorXd values = getEigenValuesRcpp(view);
            trelmora::holdAsNumericVector(frame, values);
        }));
}

// Which build of the numeric cores this process runs, for the benchmark and
// the old-CPU check.
RcppExport SEXP trelmora_numericCoresName() {
    return Rf_mkString(trelmora::selectedCores().name);
}
