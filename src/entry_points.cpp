// The functions R calls through .Call, found by their exported names: the
// two kernels', the row-range kernels that the block reductions use
// (cross-products of one matrix and of two, centred moments of one and of
// two, column moments, and the centred Gram product of the principal
// components, the triangular factors of least squares, a glm's step), the
// block store's checksum, the name of the numeric cores, and a worker's
// allocation policy.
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

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

void holdResult(trelmora::CallFrame& frame, const Rcpp::RObject& result) {
    trelmora::guardRErrors([&] {
        frame.hold(result);
        return R_NilValue;
    });
}

// A row index (0-based) or a row count as a double from R: whole, and far inside an
// Eigen::Index (2^62), so that the cast is exact.
Eigen::Index readWholeNumber(SEXP x) {
    double value = 0;
    trelmora::guardRErrors([&] {
        value = Rf_asReal(x);
        return R_NilValue;
    });
    const double limit = 4611686018427387904.0;
    if (!(std::isfinite(value) && value == std::floor(value) && std::fabs(value) < limit))
        throw std::invalid_argument("the row range must be whole numbers");
    return static_cast<Eigen::Index>(value);
}

double readPowerOfTwo(SEXP x) {
    double value = 0;
    trelmora::guardRErrors([&] {
        value = Rf_asReal(x);
        return R_NilValue;
    });
    int exponent = 0;
    if (!(std::isfinite(value) && std::frexp(value, &exponent) == 0.5))
        throw std::invalid_argument("the unit must be a power of two");
    return value;
}

bool readFlag(SEXP x, const char* name) {
    int flag = NA_LOGICAL;
    trelmora::guardRErrors([&] {
        flag = Rf_asLogical(x);
        return R_NilValue;
    });
    if (flag == NA_LOGICAL)
        throw std::invalid_argument(std::string(name) + " must be TRUE or FALSE");
    return flag != 0;
}

}  // namespace

RcppExport SEXP trelmora_crossprodRcpp(SEXP A) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            holdResult(frame, crossprodRcpp(view));
        }));
}

RcppExport SEXP trelmora_crossprodRowsRcpp(SEXP A, SEXP first, SEXP count) {
    return trelmora::finishCall(trelmora::guardedCall(A, [&](trelmora::CallFrame& frame,
                                                             Eigen::Map<Eigen::MatrixXd> view) {
        holdResult(frame, crossprodRowsRcpp(view, readWholeNumber(first), readWholeNumber(count)));
    }));
}

// completeRows: TRUE or FALSE.
RcppExport SEXP trelmora_centredMomentsRcpp(SEXP A, SEXP first, SEXP count, SEXP completeRows) {
    return trelmora::finishCall(trelmora::guardedCall(A, [&](trelmora::CallFrame& frame,
                                                             Eigen::Map<Eigen::MatrixXd> view) {
        holdResult(frame, centredMomentsRcpp(view, readWholeNumber(first), readWholeNumber(count),
                                             readFlag(completeRows, "completeRows")));
    }));
}

// t(A) %*% B over `count` rows of each, from firstA and firstB (0-based).
RcppExport SEXP trelmora_crossprodPairRcpp(SEXP A, SEXP firstA, SEXP B, SEXP firstB, SEXP count) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            holdResult(frame,
                       crossprodPairRcpp(view, readWholeNumber(firstA), trelmora::viewAsMatrix(B),
                                         readWholeNumber(firstB), readWholeNumber(count)));
        }));
}

RcppExport SEXP trelmora_centredCrossMomentsRcpp(SEXP A, SEXP firstA, SEXP B, SEXP firstB,
                                                 SEXP count, SEXP completeRows) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            holdResult(frame, centredCrossMomentsRcpp(
                                  view, readWholeNumber(firstA), trelmora::viewAsMatrix(B),
                                  readWholeNumber(firstB), readWholeNumber(count),
                                  readFlag(completeRows, "completeRows")));
        }));
}

// unit: a power of two the data are taken in.
RcppExport SEXP trelmora_columnMomentsRcpp(SEXP A, SEXP first, SEXP count, SEXP unit) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            holdResult(frame, columnMomentsRcpp(view, readWholeNumber(first),
                                                readWholeNumber(count), readPowerOfTwo(unit)));
        }));
}

// scale: NULL for none, else a double vector with one entry per column.
RcppExport SEXP trelmora_centredGramRcpp(SEXP A, SEXP first, SEXP count, SEXP center, SEXP scale,
                                         SEXP Z) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const double* scaling = nullptr;
            if (!Rf_isNull(scale)) {
                const Eigen::Map<Eigen::MatrixXd> scaleView = trelmora::viewAsMatrix(scale);
                if (scaleView.size() != view.cols())
                    throw std::invalid_argument("the scale must have an entry per column");
                scaling = scaleView.data();
            }
            holdResult(frame, centredGramRcpp(view, readWholeNumber(first), readWholeNumber(count),
                                              trelmora::viewAsMatrix(center), scaling,
                                              trelmora::viewAsMatrix(Z)));
        }));
}

// z and rowScale: NULL, or a double vector with an entry per row of X.
RcppExport SEXP trelmora_weightedFactorRcpp(SEXP X, SEXP z, SEXP rowScale) {
    return trelmora::finishCall(
        trelmora::guardedCall(X, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const auto perRow = [&](SEXP vector) -> const double* {
                if (Rf_isNull(vector)) return nullptr;
                const Eigen::Map<Eigen::MatrixXd> values = trelmora::viewAsMatrix(vector);
                if (values.size() != view.rows())
                    throw std::invalid_argument(
                        "the response and the row scale must have an entry per row");
                return values.data();
            };
            holdResult(frame, weightedFactorRcpp(view, perRow(z), perRow(rowScale)));
        }));
}

namespace {

// The starts of the `count` rows of each of `columns`, a list of double
// vectors (no matrices), from its offset in `firsts` (one for all, or one
// a column), each with the rows there.
std::vector<const double*> columnStarts(SEXP columns, SEXP firsts, Eigen::Index count) {
    if (count < 0) throw std::invalid_argument("the row range must not be negative");
    struct Column {
        bool plainDouble;
        double length;
        const double* data;
    };
    std::vector<Column> found;
    std::vector<double> offsets;
    bool listed = false, numbers = false;
    trelmora::guardRErrors([&] {
        listed = TYPEOF(columns) == VECSXP;
        numbers = TYPEOF(firsts) == REALSXP;
        if (!listed || !numbers) return R_NilValue;
        offsets.assign(REAL(firsts), REAL(firsts) + Rf_xlength(firsts));
        found.resize(static_cast<size_t>(Rf_xlength(columns)));
        for (size_t j = 0; j < found.size(); ++j) {
            SEXP column = VECTOR_ELT(columns, static_cast<R_xlen_t>(j));
            const bool plain = TYPEOF(column) == REALSXP && !Rf_isMatrix(column);
            found[j] = {plain, static_cast<double>(Rf_xlength(column)),
                        plain ? static_cast<const double*>(dataptr(column)) : nullptr};
        }
        return R_NilValue;
    });
    if (!listed) throw std::invalid_argument("the columns must be a list of double vectors");
    if (!numbers || (offsets.size() != 1 && offsets.size() != found.size()))
        throw std::invalid_argument("the rows' offsets must be one number, or one a column");
    std::vector<const double*> starts;
    for (size_t j = 0; j < found.size(); ++j) {
        const double first = offsets[offsets.size() == 1 ? 0 : j];
        if (!(first >= 0 && first == std::floor(first)))
            throw std::invalid_argument("the rows' offsets must be whole numbers of at least 0");
        if (!found[j].plainDouble)
            throw std::invalid_argument("the columns must be a list of double vectors");
        if (found[j].length < first + static_cast<double>(count))
            throw std::invalid_argument("a column is shorter than the row range");
        starts.push_back(found[j].data + static_cast<Eigen::Index>(first));
    }
    return starts;
}

bool readFlag(SEXP flag) {
    bool value = false;
    trelmora::guardRErrors([&] {
        value = Rf_asLogical(flag) == TRUE;
        return R_NilValue;
    });
    return value;
}

}  // namespace

// columns: a list of double vectors; first: the offset of their rows, one
// for all or one a column; intercept TRUE or FALSE.
RcppExport SEXP trelmora_columnsFactorRcpp(SEXP columns, SEXP first, SEXP count, SEXP intercept) {
    return trelmora::finishCall(trelmora::guardedFrame([&](trelmora::CallFrame& frame) {
        const Eigen::Index rows = readWholeNumber(count);
        const std::vector<const double*> starts = columnStarts(columns, first, rows);
        holdResult(frame, columnsFactorRcpp(starts, rows, readFlag(intercept)));
    }));
}

// What the same columns' rows hold: 0 where every one is finite, 1 where
// some are infinite but none missing, 2 where one is missing (NA or NaN);
// and with `sums`, each column's sum, summed in order in long double as
// R's colSums() sums (while the column is still in the cache).
RcppExport SEXP trelmora_columnsStateRcpp(SEXP columns, SEXP first, SEXP count, SEXP sums) {
    return trelmora::finishCall(trelmora::guardedFrame([&](trelmora::CallFrame& frame) {
        const Eigen::Index rows = readWholeNumber(count);
        const std::vector<const double*> starts = columnStarts(columns, first, rows);
        const bool summed = readFlag(sums);
        int state = 0;
        std::vector<double> totals;
        for (const double* start : starts) {
            const Eigen::Map<const Eigen::ArrayXd> column(start, rows);
            if (!column.isFinite().all()) state = std::max(state, column.isNaN().any() ? 2 : 1);
            if (summed) totals.push_back(static_cast<double>(column.cast<long double>().sum()));
        }
        trelmora::guardRErrors([&] {
            SEXP result = Rf_allocVector(VECSXP, 2);
            frame.hold(result);
            SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(state));
            SEXP values = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(totals.size()));
            SET_VECTOR_ELT(result, 1, values);
            std::copy(totals.begin(), totals.end(), REAL(values));
            return R_NilValue;
        });
    }));
}

// The same columns' rows as a matrix, after a column of ones where
// `intercept`; NULL where one of them is missing (NA or NaN).
RcppExport SEXP trelmora_columnsMatrixRcpp(SEXP columns, SEXP first, SEXP count, SEXP intercept) {
    return trelmora::finishCall(trelmora::guardedFrame([&](trelmora::CallFrame& frame) {
        const Eigen::Index rows = readWholeNumber(count);
        const std::vector<const double*> starts = columnStarts(columns, first, rows);
        const bool ones = readFlag(intercept);
        if (rows > std::numeric_limits<int>::max())
            throw std::invalid_argument("a matrix has at most 2^31 - 1 rows");
        for (const double* start : starts)
            if (Eigen::Map<const Eigen::ArrayXd>(start, rows).isNaN().any()) return;
        std::vector<const double*> all(ones ? 1 : 0, nullptr);
        all.insert(all.end(), starts.begin(), starts.end());
        trelmora::guardRErrors([&] {
            SEXP matrix =
                Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(all.size()));
            frame.hold(matrix);
            for (size_t j = 0; j < all.size(); ++j) {
                double* to = REAL(matrix) + static_cast<Eigen::Index>(j) * rows;
                if (all[j] == nullptr)
                    std::fill(to, to + rows, 1.0);
                else
                    std::copy(all[j], all[j] + rows, to);
            }
            return R_NilValue;
        });
    }));
}

namespace {

// A glm step's X: a double matrix, or a data frame's columns where they lie
// as list(columns, firsts, count, intercept) (see columnStarts()), after a
// column of ones where `intercept`.
DesignColumns designColumns(SEXP X) {
    DesignColumns design;
    bool listed = false;
    SEXP parts[4];
    trelmora::guardRErrors([&] {
        listed = TYPEOF(X) == VECSXP && Rf_xlength(X) == 4;
        if (listed)
            for (int i = 0; i < 4; ++i) parts[i] = VECTOR_ELT(X, i);
        return R_NilValue;
    });
    if (!listed) {
        // R's own storage: a coerced copy would not outlive this call
        if (TYPEOF(X) != REALSXP) throw std::invalid_argument("a glm step's X must be doubles");
        const Eigen::Map<Eigen::MatrixXd> view = trelmora::viewAsMatrix(X);
        design.rows = view.rows();
        for (Eigen::Index j = 0; j < view.cols(); ++j)
            design.columns.push_back(view.data() + j * view.rows());
        return design;
    }
    design.rows = readWholeNumber(parts[2]);
    if (readFlag(parts[3])) design.columns.push_back(nullptr);
    const std::vector<const double*> starts = columnStarts(parts[0], parts[1], design.rows);
    design.columns.insert(design.columns.end(), starts.begin(), starts.end());
    return design;
}

}  // namespace

// One glm step over a block (see GlmStepInput in kernels.h): y a vector, or
// a binomial's two columns; weights, offset, eta, beta, prevEta and
// prevBeta NULL or double vectors; the column sets 1-based; settings
// c(family, link, factor, aic, null mode, null mean, aic constant).
RcppExport SEXP trelmora_glmStepRcpp(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP eta,
                                     SEXP etaColumns, SEXP beta, SEXP prevEta, SEXP prevColumns,
                                     SEXP prevBeta, SEXP factorColumns, SEXP settings) {
    return trelmora::finishCall(trelmora::guardedFrame([&](trelmora::CallFrame& frame) {
        const DesignColumns design = designColumns(X);
        const Eigen::Index m = design.rows;
        const Eigen::Index cols = static_cast<Eigen::Index>(design.columns.size());
        const auto perRow = [&](SEXP vector) -> const double* {
            if (Rf_isNull(vector)) return nullptr;
            const Eigen::Map<Eigen::MatrixXd> values = trelmora::viewAsMatrix(vector);
            if (values.size() != m)
                throw std::invalid_argument("a glm step's vectors must have an entry per row");
            return values.data();
        };
        const auto columnsOf = [&](SEXP indices) {
            std::vector<Eigen::Index> columns;
            if (Rf_isNull(indices)) {
                for (Eigen::Index j = 0; j < cols; ++j) columns.push_back(j);
                return columns;
            }
            const Eigen::Map<Eigen::MatrixXd> values = trelmora::viewAsMatrix(indices);
            for (Eigen::Index i = 0; i < values.size(); ++i) {
                const double j = values.data()[i];
                if (!(j >= 1 && j <= static_cast<double>(cols) && j == std::floor(j)))
                    throw std::invalid_argument("a glm step's columns must be columns of X");
                columns.push_back(static_cast<Eigen::Index>(j) - 1);
            }
            return columns;
        };
        const auto coefficients = [&](SEXP vector,
                                      const std::vector<Eigen::Index>& columns) -> const double* {
            if (Rf_isNull(vector)) return nullptr;
            const Eigen::Map<Eigen::MatrixXd> values = trelmora::viewAsMatrix(vector);
            if (values.size() != static_cast<Eigen::Index>(columns.size()))
                throw std::invalid_argument("a glm step's coefficients must match its columns");
            return values.data();
        };
        const Eigen::Map<Eigen::MatrixXd> step = trelmora::viewAsMatrix(settings);
        if (step.size() != 7) throw std::invalid_argument("a glm step takes seven settings");
        const Eigen::Map<Eigen::MatrixXd> response = trelmora::viewAsMatrix(y);
        GlmStepInput input;
        input.family = static_cast<int>(step(0));
        input.link = static_cast<int>(step(1));
        input.twoColumns = response.size() == 2 * m && response.cols() == 2;
        if (!input.twoColumns && response.size() != m)
            throw std::invalid_argument("a glm step's response must have an entry per row");
        input.y = response.data();
        input.weights = perRow(weights);
        input.offset = perRow(offset);
        input.eta = perRow(eta);
        input.etaColumns = columnsOf(etaColumns);
        input.beta = coefficients(beta, input.etaColumns);
        if (input.eta == nullptr && input.beta == nullptr)
            throw std::invalid_argument("a glm step needs a linear predictor or coefficients");
        input.prevEta = perRow(prevEta);
        input.prevColumns = columnsOf(prevColumns);
        input.prevBeta = coefficients(prevBeta, input.prevColumns);
        input.factor = step(2) != 0;
        input.factorColumns = columnsOf(factorColumns);
        input.aic = step(3) != 0;
        input.nullMode = static_cast<int>(step(4));
        input.nullMean = step(5);
        input.aicConstant = step(6) != 0;
        holdResult(frame, glmStepRcpp(design, input));
    }));
}

RcppExport SEXP trelmora_stackedFactorRcpp(SEXP upper, SEXP lower) {
    return trelmora::finishCall(trelmora::guardedCall(
        upper, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            holdResult(frame, stackedFactorRcpp(view, trelmora::viewAsMatrix(lower)));
        }));
}

RcppExport SEXP trelmora_getEigenValuesRcpp(SEXP M) {
    return trelmora::finishCall(
        trelmora::guardedCall(M, [](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const Eigen::VectorXd values = getEigenValuesRcpp(view);
            trelmora::holdAsNumericVector(frame, values);
        }));
}

namespace {

// A checksum as two integers (the high 32 bits, then the low), so that R
// compares and writes it exactly.
void holdChecksum(trelmora::CallFrame& frame, std::uint64_t sum) {
    trelmora::guardRErrors([&] {
        SEXP halves = Rf_protect(Rf_allocVector(INTSXP, 2));
        const std::uint32_t high = static_cast<std::uint32_t>(sum >> 32);
        const std::uint32_t low = static_cast<std::uint32_t>(sum);
        std::memcpy(INTEGER(halves), &high, sizeof high);
        std::memcpy(INTEGER(halves) + 1, &low, sizeof low);
        Rf_unprotect(1);
        frame.hold(halves);
        return R_NilValue;
    });
}

}  // namespace

// The store's checksum of rows first .. first + count - 1 of A (0-based).
RcppExport SEXP trelmora_storeChecksumRcpp(SEXP A, SEXP first, SEXP count) {
    return trelmora::finishCall(trelmora::guardedCall(A, [&](trelmora::CallFrame& frame,
                                                             Eigen::Map<Eigen::MatrixXd> view) {
        holdChecksum(frame, storeChecksum(view, readWholeNumber(first), readWholeNumber(count)));
    }));
}

// The same of rows first .. first + count - 1 of a list of double vectors
// (see columnStarts()), as though they were one matrix's columns: a block
// read back one column at a time.
RcppExport SEXP trelmora_storeColumnsChecksumRcpp(SEXP columns, SEXP first, SEXP count) {
    return trelmora::finishCall(trelmora::guardedFrame([&](trelmora::CallFrame& frame) {
        const Eigen::Index rows = readWholeNumber(count);
        holdChecksum(frame, storeChecksumOfColumns(columnStarts(columns, first, rows), rows));
    }));
}

// Elements from .. from + n - 1 of the block that rows first .. first +
// count - 1 of A make, as a plain double vector: `buffer` itself, filled
// in place, where it is a double vector of length n that the caller keeps
// for this alone (so that writing a block reuses one slice's memory rather
// than allocating, and faulting in, a fresh one for each), else a new one.
RcppExport SEXP trelmora_storeSliceRcpp(SEXP A, SEXP first, SEXP count, SEXP from, SEXP n,
                                        SEXP buffer) {
    return trelmora::finishCall(
        trelmora::guardedCall(A, [&](trelmora::CallFrame& frame, Eigen::Map<Eigen::MatrixXd> view) {
            const Eigen::Index size = readWholeNumber(n);
            double* out = nullptr;
            trelmora::guardRErrors([&] {
                SEXP slice = buffer;
                if (TYPEOF(buffer) != REALSXP || XLENGTH(buffer) != size || size < 0)
                    slice = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(size < 0 ? 0 : size));
                Rf_protect(slice);
                frame.hold(slice);
                out = REAL(slice);
                Rf_unprotect(1);
                return R_NilValue;
            });
            storeSlice(view, readWholeNumber(first), readWholeNumber(count), readWholeNumber(from),
                       size, out);
        }));
}

// Which build of the numeric cores this process runs, for the benchmark and
// the old-CPU check.
RcppExport SEXP trelmora_numericCoresName() {
    return Rf_mkString(trelmora::selectedCores().name);
}

// A worker that persists keeps the memory R frees, up to `bytes`, and takes
// vectors of up to `bytes` from it: glibc otherwise maps each large vector
// afresh and returns it when R frees it, so that every pass faults in its
// blocks' pages again (a store's block read at a fifth of the speed).
// TRUE where the allocator took the policy; FALSE where it is not glibc's.
RcppExport SEXP trelmora_keepFreedMemoryRcpp(SEXP bytes) {
#if defined(__GLIBC__)
    const int limit = Rf_asInteger(bytes);
    if (limit == NA_INTEGER || limit <= 0) Rf_error("bytes must be a positive count");
    const bool taken =
        mallopt(M_MMAP_THRESHOLD, limit) == 1 && mallopt(M_TRIM_THRESHOLD, limit) == 1;
    return Rf_ScalarLogical(taken);
#else
    (void)bytes;
    return Rf_ScalarLogical(FALSE);
#endif
}
