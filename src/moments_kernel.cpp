/*
 * Turns blocks of rows into means, sums of squares and co-moments, returned as named R lists. Each
 * function checks its row ranges before any pointer is offset, lets the selected core fill plain
 * buffers, derives the flags for missing values from those results and the data, and only then
 * builds the list inside guardRErrors. They share no state of their own.
 */
#include "kernels.h"
#include "r_results.h"
#include "symmetric_result.h"
#include <trelmora/numeric_cores.h>

#include <trelmora/call_boundary.h>

#include <cmath>
#include <vector>

Rcpp::RObject centredMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                 Eigen::Index count, bool completeRows) {
    trelmora::checkRowRange(A.rows(), first, count);
    const Eigen::Index n = A.cols();
    // The core updates only the lower triangle, so the matrix for the list is taken through
    // mirrored().
    trelmora::SymmetricResult comoments(n);
    // Left unset here: the core zeroes both before it does anything else, even for an empty block.
    Eigen::VectorXd shift(n), mean(n);
    // A.rows() is passed as the stride between columns, as the block starts at row `first` of a
    // taller matrix. The result is count, or fewer with completeRows: 10 rows of which 2 hold a
    // NaN give 8.
    const double taken = static_cast<double>(
        trelmora::selectedCores().centredMoments(A.data() + first, count, n, A.rows(), completeRows,
                                                 shift.data(), mean.data(), comoments.lower()));
    // With completeRows the flags stay 0, since rows holding a NaN never enter the sums.
    std::vector<int> missing(n, 0);
    if (!completeRows)
        missing = trelmora::missingColumns(A, first, count, [&](Eigen::Index j) {
            // A NaN in column j always reaches its mean, but an infinity can give one too (Inf -
            // Inf), so this test alone does not prove a missing value.
            return std::isnan(shift(j) + mean(j)) || std::isnan(comoments.lowerAt(j, j));
        });
    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        // The indices below follow the order of these names, so the two must change together.
        trelmora::NamedList result(list, {"n", "shift", "mean", "C", "missing"});
        result.setNumber(0, taken);
        result.setVector(1, shift);
        result.setVector(2, mean);
        result.set(3, comoments.mirrored());
        result.setFlags(4, missing);
        return R_NilValue;
    });
    return list;
}

Rcpp::RObject centredCrossMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index firstA,
                                      Eigen::Map<Eigen::MatrixXd> B, Eigen::Index firstB,
                                      Eigen::Index count, bool completeRows) {
    trelmora::checkRowRange(A.rows(), firstA, count);
    trelmora::checkRowRange(B.rows(), firstB, count);
    const Eigen::Index na = A.cols(), nb = B.cols();
    Eigen::VectorXd shiftA(na), meanA(na), squaresA(na), shiftB(nb), meanB(nb), squaresB(nb);
    Eigen::MatrixXd comoments = Eigen::MatrixXd::Zero(na, nb);
    // A row is dropped from both operands if either holds a NaN there: of 5 rows, a NaN in A's
    // second and another in B's fourth leave 3.
    const double taken = static_cast<double>(trelmora::selectedCores().centredCrossMoments(
        A.data() + firstA, A.rows(), na, B.data() + firstB, B.rows(), nb, count, completeRows,
        shiftA.data(), meanA.data(), squaresA.data(), shiftB.data(), meanB.data(), squaresB.data(),
        comoments.data()));
    std::vector<int> missingA(na, 0), missingB(nb, 0);
    if (!completeRows) {
        missingA = trelmora::missingColumns(
            A, firstA, count, [&](Eigen::Index j) { return std::isnan(shiftA(j) + meanA(j)); });
        missingB = trelmora::missingColumns(
            B, firstB, count, [&](Eigen::Index j) { return std::isnan(shiftB(j) + meanB(j)); });
    }
    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        trelmora::NamedList result(list, {"n", "shift", "mean", "squares", "shift_y", "mean_y",
                                          "squares_y", "C", "missing", "missing_y"});
        result.setNumber(0, taken);
        result.setVector(1, shiftA);
        result.setVector(2, meanA);
        result.setVector(3, squaresA);
        result.setVector(4, shiftB);
        result.setVector(5, meanB);
        result.setVector(6, squaresB);
        result.set(7, trelmora::numericMatrix(comoments.data(), na, nb));
        result.setFlags(8, missingA);
        result.setFlags(9, missingB);
        return R_NilValue;
    });
    return list;
}

Rcpp::RObject columnMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                Eigen::Index count, double unit) {
    trelmora::checkRowRange(A.rows(), first, count);
    const Eigen::Index n = A.cols();
    Eigen::VectorXd shift(n), mean(n), squares(n), largest(n);
    // The core multiplies by unit before summing, so squares come back in unit squared: 2 and 6
    // with unit 0.5 become 1 and 3, giving shift 2, mean 0, squares 2 and largest 1.
    const double taken = static_cast<double>(trelmora::selectedCores().columnMoments(
        A.data() + first, count, n, A.rows(), unit, shift.data(), mean.data(), squares.data(),
        largest.data()));
    // No rows are left out here, so the flags are worked out on every call.
    const std::vector<int> missing = trelmora::missingColumns(A, first, count, [&](Eigen::Index j) {
        return std::isnan(shift(j) + mean(j) + squares(j));
    });
    Rcpp::RObject list;
    trelmora::guardRErrors([&] {
        trelmora::NamedList result(list, {"n", "shift", "mean", "squares", "largest", "missing"});
        result.setNumber(0, taken);
        result.setVector(1, shift);
        result.setVector(2, mean);
        result.setVector(3, squares);
        result.setVector(4, largest);
        result.setFlags(5, missing);
        return R_NilValue;
    });
    return list;
}
