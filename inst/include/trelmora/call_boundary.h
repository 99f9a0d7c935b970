// Internal to trelmora: installed only so that the package's own tests can
// build against it.  Not an interface for other packages; it may change in
// any release.
// The R call boundary shared by trelmora's entry points: the guard that keeps
// R errors from jumping over C++ frames, the view of the argument, the result
// holder and the exception boundary.  The tests drive it with exceptions
// that the kernels never throw.
#ifndef TRELMORA_CALL_BOUNDARY_H
#define TRELMORA_CALL_BOUNDARY_H

#include <RcppEigen.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace trelmora {

namespace detail {

template <typename Fn>
struct GuardedCall {
    Fn* fn;
    std::exception_ptr failure;
};

// Runs inside R's unwind protection: a C++ exception must not cross R's C
// frames, so it is parked here and rethrown once R_UnwindProtect has returned.
template <typename Fn>
SEXP runGuardedCall(void* data) {
    GuardedCall<Fn>* call = static_cast<GuardedCall<Fn>*>(data);
    try {
        return (*call->fn)();
    } catch (...) {
        call->failure = std::current_exception();
        return R_NilValue;
    }
}

}  // namespace detail

// Runs R API code while C++ objects are alive.  An R error inside `fn` (a
// refused allocation, an error in evaluated R code) becomes an
// Rcpp::LongjumpException, so the C++ frames above unwind and free what they
// own; the exception boundary then resumes R's own unwind unchanged.
// `fn` takes nothing, returns a SEXP and must own nothing that needs a
// destructor: its frame is skipped when R jumps.
template <typename Fn>
SEXP guardRErrors(Fn&& fn) {
    typedef typename std::remove_reference<Fn>::type Callable;
    detail::GuardedCall<Callable> call = {&fn, nullptr};
    SEXP result = Rcpp::unwindProtect(&detail::runGuardedCall<Callable>, &call);
    if (call.failure) std::rethrow_exception(call.failure);
    return result;
}

namespace detail {

// What the view needs of the argument, read while R may still raise errors.
struct ArgumentShape {
    double* data;
    R_xlen_t length;
    bool hasDims;  // R's test: a "dim" of exactly two integers
    int dims[2];
};

inline std::string describeDim(int extent) {
    return extent == NA_INTEGER ? std::string("NA") : std::to_string(extent);
}

// A "dim" attribute comes from whoever made the object (unserialize() builds
// whatever the bytes say), so it is checked against the data before any
// kernel reads through it.
inline void checkDims(const ArgumentShape& shape) {
    const int rows = shape.dims[0], cols = shape.dims[1];
    const bool valid = rows >= 0 && cols >= 0 &&
                       static_cast<R_xlen_t>(rows) * static_cast<R_xlen_t>(cols) == shape.length;
    if (!valid)
        throw std::invalid_argument("dims [" + describeDim(rows) + " x " + describeDim(cols) +
                                    "] do not match the length of object [" +
                                    std::to_string(static_cast<long long>(shape.length)) + "]");
}

}  // namespace detail

// The view of an R double vector or matrix over R's own storage.  Plain
// vectors (and arrays that are not two-dimensional) are one column, with a
// 64-bit row count so that long vectors are viewed whole.  Every R call here
// may raise an R error (an ALTREP vector may refuse its data pointer), so all
// of them run guarded while `converted` is held.
inline Eigen::Map<Eigen::MatrixXd> viewAsMatrix(SEXP x) {
    Rcpp::RObject converted;
    switch (TYPEOF(x)) {
    case REALSXP:
        guardRErrors([&] {
            converted = x;
            return R_NilValue;
        });
        break;
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
        guardRErrors([&] {
            converted = Rf_coerceVector(x, REALSXP);
            return R_NilValue;
        });
        break;
    default:
        throw Rcpp::not_compatible("not compatible with requested type");
    }
    detail::ArgumentShape shape = {nullptr, 0, false, {0, 0}};
    guardRErrors([&] {
        shape.data = static_cast<double*>(dataptr(converted));
        shape.length = Rf_xlength(x);
        shape.hasDims = Rf_isMatrix(x);
        if (shape.hasDims) {
            const int* dims = INTEGER(Rf_getAttrib(x, R_DimSymbol));
            shape.dims[0] = dims[0];
            shape.dims[1] = dims[1];
        }
        return R_NilValue;
    });
    if (TYPEOF(x) != REALSXP) throw std::invalid_argument("Wrong R type for mapped matrix");
    if (!shape.hasDims) return Eigen::Map<Eigen::MatrixXd>(shape.data, shape.length, 1);
    detail::checkDims(shape);
    return Eigen::Map<Eigen::MatrixXd>(shape.data, shape.dims[0], shape.dims[1]);
}

// What a guarded call ends in, handed out once every C++ object of the call
// is gone, so that R may jump without skipping any destructor.
struct CallOutcome {
    enum Kind { value, signal, resumeUnwind, interrupt };
    Kind kind;
    SEXP object;  // the result; the protected condition; the unwind token
};

// Per-call state: the RNG scope and the result holder.
class CallFrame {
public:
    void enterScope() {
        guardRErrors([] {
            Rcpp::internal::enterRNGScope();
            return R_NilValue;
        });
        inScope_ = true;
    }

    // Holds the result until the call returns.  Allocates: call it inside
    // guardRErrors.
    void hold(SEXP result) { result_ = result; }

    CallOutcome finish() {
        leaveScope();
        SEXP result = result_;
        release();
        return CallOutcome{CallOutcome::value, result};
    }

    // The failure path: the body's own objects are already gone; leave the
    // scope unless that was done or is under way, then drop the hold.
    void tearDown() {
        if (inScope_) {
            try {
                leaveScope();
            } catch (...) {
                release();
                throw;
            }
        }
        release();
    }

private:
    void leaveScope() {
        inScope_ = false;
        guardRErrors([] {
            Rcpp::internal::exitRNGScope();
            return R_NilValue;
        });
    }
    void release() { result_ = R_NilValue; }

    Rcpp::RObject result_;
    bool inScope_ = false;
};

// Copies a kernel's values into a new numeric vector held by the frame.
inline void holdAsNumericVector(CallFrame& frame, const Eigen::VectorXd& values) {
    guardRErrors([&] {
        const R_xlen_t n = values.size();
        SEXP vector = Rf_protect(Rf_allocVector(REALSXP, n));
        std::copy(values.data(), values.data() + n, static_cast<double*>(dataptr(vector)));
        Rf_unprotect(1);
        frame.hold(vector);
        return R_NilValue;
    });
}

namespace detail {

inline CallOutcome signalling(SEXP object) {
    return CallOutcome{CallOutcome::signal, Rf_protect(object)};
}

// Last resort when the full condition cannot be built: the bare message, made
// without any C++ allocation.
inline CallOutcome describeBare(const char* message) {
    try {
        return signalling(guardRErrors([&] { return Rf_mkString(message); }));
    } catch (Rcpp::LongjumpException& jump) {
        return CallOutcome{CallOutcome::resumeUnwind, jump.token};
    } catch (...) {
        return signalling(R_NilValue);
    }
}

inline CallOutcome describeFailure(const std::exception& failure) {
    try {
        return signalling(guardRErrors([&] { return exception_to_r_condition(failure); }));
    } catch (Rcpp::LongjumpException& jump) {
        return CallOutcome{CallOutcome::resumeUnwind, jump.token};
    } catch (...) {
        return describeBare(failure.what());
    }
}

inline CallOutcome describeUnknownFailure() {
    static const char* const message = "c++ exception (unknown reason)";
    try {
        const std::string text(message);
        return signalling(guardRErrors([&] { return string_to_try_error(text); }));
    } catch (Rcpp::LongjumpException& jump) {
        return CallOutcome{CallOutcome::resumeUnwind, jump.token};
    } catch (...) {
        return describeBare(message);
    }
}

}  // namespace detail

// Runs `body(frame)` inside the exception boundary.  Every exception is
// caught here; what R must see is returned, not done, so that no C++ object
// is alive when R evaluates `stop` or resumes an unwind.
template <typename Body>
CallOutcome guardedFrame(Body&& body) {
    CallFrame frame;
    try {
        try {
            frame.enterScope();
            body(frame);
            return frame.finish();
        } catch (...) {
            frame.tearDown();
            throw;
        }
    } catch (Rcpp::internal::InterruptedException&) {
        return CallOutcome{CallOutcome::interrupt, R_NilValue};
    } catch (Rcpp::LongjumpException& jump) {
        return CallOutcome{CallOutcome::resumeUnwind, jump.token};
    } catch (const std::exception& failure) {
        return detail::describeFailure(failure);
    } catch (...) {
        return detail::describeUnknownFailure();
    }
}

// The same with `body(frame, view)`, the view of the call's matrix argument.
template <typename Body>
CallOutcome guardedCall(SEXP argument, Body&& body) {
    return guardedFrame([&](CallFrame& frame) { body(frame, viewAsMatrix(argument)); });
}

// Gives R the result, or does what the failure calls for.  "stop" is resolved
// from the global environment first.
inline SEXP finishCall(CallOutcome outcome) {
    switch (outcome.kind) {
    case CallOutcome::value:
        return outcome.object;
    case CallOutcome::interrupt:
        Rf_onintr();
        return R_NilValue;
    case CallOutcome::resumeUnwind:
        Rcpp::internal::resumeJump(outcome.object);
        return R_NilValue;
    case CallOutcome::signal:
        break;
    }
    SEXP call = Rf_protect(Rf_lang2(Rf_install("stop"), outcome.object));
    Rf_eval(call, R_GlobalEnv);
    // A "stop" that returns (one masked in the global environment) must not
    // turn the failure into a value: signal the same object with base's own.
    Rf_eval(call, R_BaseNamespace);
    Rf_unprotect(2);
    return R_NilValue;
}

}  // namespace trelmora

#endif
