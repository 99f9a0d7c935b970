// The functions R calls through .Call, found by their exported names: the
// two kernels', the row-range cross-product and centred moments that
// crossprodBlocks() and its kin use on their blocks, and the name of the
// numeric cores.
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

#include <cmath>
#include <stdexcept>

namespace {

void holdResult(trelmora::CallFrame& frame, const Rcpp::RObject& result) {
    trelmora::guardRErrors([&] {
        frame.hold(result);
        return R_NilValue;
    });
}

// A row range (0-based first row and a count) as doubles from R: whole, and
// far inside an Eigen::Index (2^62), so that the casts are exact.
void readRowRange(SEXP first, SEXP count, Eigen::Index* range) {
    double extents[2] = {0, 0};
    trelmora::guardRErrors([&] {
        extents[0] = Rf_asReal(first);
        extents[1] = Rf_asReal(count);
        return R_NilValue;
    });
    const double limit = 4611686018427387904.0;
    for (const double extent : extents)
        if (!(std::isfinite(extent) && extent == std::floor(extent) && std::fabs(extent) < limit))
            throw std::invalid_argument("the row range must be whole numbers");
    range[0] = static_cast<Eigen::Index>(extents[0]);
    range[1] = static_cast<Eigen::Index>(extents[1]);
}

}  // namespace

RcppExport SEXP trelmora_crossprodRcpp(SEXP A) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            holdResult(frame, crossprodRcpp(view));
        }));
}

RcppExport SEXP trelmora_crossprodRowsRcpp(SEXP A, SEXP first, SEXP count) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            Eigen::Index range[2];
            readRowRange(first, count, range);
            holdResult(frame, crossprodRowsRcpp(view, range[0], range[1]));
        }));
}

// completeRows: TRUE or FALSE.
RcppExport SEXP trelmora_centredMomentsRcpp(SEXP A, SEXP first, SEXP count, SEXP completeRows) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            Eigen::Index range[2];
            readRowRange(first, count, range);
            int complete = NA_LOGICAL;
            trelmora::guardRErrors([&] {
                complete = Rf_asLogical(completeRows);
                return R_NilValue;
            });
            if (complete == NA_LOGICAL)
                throw std::invalid_argument("completeRows must be TRUE or FALSE");
            holdResult(frame, centredMomentsRcpp(view, range[0], range[1], complete != 0));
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
