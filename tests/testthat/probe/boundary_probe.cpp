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

// Draws one uniform number, then fails as its argument says: 1, a standard
// exception; 2, an R error; 3, an exception of no standard type.  The draw
// reaches .Random.seed only if the failure path leaves the RNG scope.
RcppExport SEXP probe_draw_then_fail(SEXP how) {
    return trelmora::finishCall(trelmora::guardedCall(
        how, [](trelmora::CallFrame&, Eigen::Map<Eigen::MatrixXd> view) {
            unif_rand();
            switch (static_cast<int>(view(0, 0))) {
            case 1:
                throw std::runtime_error("failed after a draw");
            case 2:
                trelmora::guardRErrors([] {
                    SEXP call = Rf_protect(Rf_lang1(Rf_install("stop")));
                    Rf_eval(call, R_GlobalEnv);
                    Rf_unprotect(1);
                    return R_NilValue;
                });
            }
            throw 3;
        }));
}
