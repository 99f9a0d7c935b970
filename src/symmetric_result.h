// What the symmetric kernels share: the row range they read in place, and
// the n x n result that a core fills below the diagonal and that is then
// mirrored, so that it is symmetric bit for bit, and handed to R.
#ifndef TRELMORA_SYMMETRIC_RESULT_H
#define TRELMORA_SYMMETRIC_RESULT_H

#include "scratch_buffer.h"

#include <RcppEigen.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace trelmora {

inline void checkRowRange(Eigen::Index rows, Eigen::Index first, Eigen::Index count) {
    if (first < 0 || count < 0 || count > rows - first)
        throw std::out_of_range("rows " + std::to_string(first + 1) + " to " +
                                std::to_string(first + count) + " are not rows of a matrix of " +
                                std::to_string(rows) + " rows");
}

class SymmetricResult {
public:
    // Both n x n buffers are had before any R object is made, so that a
    // refused allocation leaves nothing half built.
    explicit SymmetricResult(Eigen::Index n) : n_(n), lower_(n * n), full_(n * n) {
        std::fill(lower_.data(), lower_.data() + n * n, 0.0);
    }

    // Zero on entry; the core adds to its lower triangle.
    double* lower() { return lower_.data(); }

    void mirror() {
        Eigen::Map<Eigen::MatrixXd> full(full_.data(), n_, n_);
        full = Eigen::Map<Eigen::MatrixXd>(lower_.data(), n_, n_).selfadjointView<Eigen::Lower>();
    }

    // A new, unprotected R numeric matrix holding the mirrored result.
    SEXP wrap() {
        const Eigen::Map<Eigen::MatrixXd> full(full_.data(), n_, n_);
        return Rcpp::RcppEigen::eigen_wrap_plain_dense(full, Rcpp::traits::true_type());
    }

private:
    Eigen::Index n_;
    ScratchBuffer lower_;
    ScratchBuffer full_;
};

}  // namespace trelmora

#endif
