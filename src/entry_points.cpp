// The two functions R calls through .Call, found by their exported names.
//
// A call's way through the boundary (trelmora/call_boundary.h):
//   guardedCall        the exception boundary, around a CallFrame that holds
//                      the RNG scope and the result
//     enterScope       Rcpp's RNG scope
//     viewAsMatrix     type and "dim" checks, then an Eigen::Map over R's storage
//     the body         one kernel (kernels.h); the frame holds its R result
//     finish           leave the scope, drop the hold: the value
//   on a throw         tearDown, then what R must be given:
//     std::exception   its R condition (exception_to_r_condition)
//     anything else    "c++ exception (unknown reason)"
//     an R error       (met inside guardRErrors) R's own unwind, resumed
//     an interrupt     Rf_onintr
//   finishCall         once no C++ object of the call is alive: return the
//                      value, or evaluate stop(condition)
#include "kernels.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

RcppExport SEXP trelmora_crossprodRcpp(SEXP A) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const Rcpp::RObject product = crossprodRcpp(view);
            trelmora::guardRErrors([&] {
                frame.hold(product);
                return R_NilValue;
            });
        }));
}

RcppExport SEXP trelmora_getEigenValuesRcpp(SEXP M) {
    return trelmora::finishCall(
        trelmora::guardedCall(M, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const Eigen::VectorXd values = getEigenValuesRcpp(view);
            trelmora::holdAsNumericVector(frame, values);
        }));
}

// Which build of the numeric cores this process runs, for the benchmark and
// the old-CPU check.
RcppExport SEXP trelmora_numericCoresName() {
    return Rf_mkString(trelmora::selectedCores().name);
}
