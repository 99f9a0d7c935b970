// Drives the package's call boundary with failures that its kernels never
// raise, so that the tests can see what R makes of them.
#include <trelmora/call_boundary.h>

namespace {

template <typename Failure>
SEXP failWith(SEXP x, Failure failure) {
    return trelmora::finishCall(trelmora::guardedCall(
        x, [&](trelmora::CallFrame&, Eigen::Map<Eigen::MatrixXd>) { throw failure; }));
}

}  // namespace

RcppExport SEXP probe_throw_int(SEXP x) { return failWith(x, 42); }

RcppExport SEXP probe_throw_interrupt(SEXP x) {
    return failWith(x, Rcpp::internal::InterruptedException());
}

RcppExport SEXP probe_throw_runtime_error(SEXP x) {
    return failWith(x, std::runtime_error("probe failure"));
}

// Fails after the result is held: the hold and the scope must both go.
RcppExport SEXP probe_fail_after_hold(SEXP x) {
    return trelmora::finishCall(trelmora::guardedCall(
        x, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            trelmora::holdAsNumericVector(frame, Eigen::VectorXd::Constant(1000, view.size()));
            throw std::runtime_error("failed after hold");
        }));
}

// An R error raised while C++ objects are alive.
RcppExport SEXP probe_r_error(SEXP x) {
    return trelmora::finishCall(trelmora::guardedCall(
        x, [](trelmora::CallFrame&, Eigen::Map<Eigen::MatrixXd>) {
            const Eigen::VectorXd alive = Eigen::VectorXd::Zero(10);
            trelmora::guardRErrors([] {
                SEXP message = Rf_protect(Rf_mkString("R error inside the call"));
                SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), message));
                Rf_eval(call, R_GlobalEnv);
                Rf_unprotect(2);
                return R_NilValue;
            });
        }));
}

// The RNG scope's depth counter as seen from R: it grows if a call fails to
// leave the scope.
RcppExport SEXP probe_rng_scope_depth() {
    const unsigned long depth = Rcpp::internal::enterRNGScope();
    Rcpp::internal::exitRNGScope();
    return Rf_ScalarInteger(static_cast<int>(depth));
}
