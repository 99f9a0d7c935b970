// The numerical kernels.  Each takes a read-only view of R's storage by
// value and returns its result by value; failures leave as exceptions.
#ifndef TRELMORA_KERNELS_H
#define TRELMORA_KERNELS_H

#include <RcppEigen.h>

#include <cstdint>
#include <vector>

// t(A) %*% A as list("crossprod(A)" = <n x n matrix>), held by the returned object.
Rcpp::RObject crossprodRcpp(Eigen::Map<Eigen::MatrixXd> A);

// The same for the `count` rows of A from row `first` (0-based) on, read in
// place: how a worker takes its block of a matrix it shares with the session.
Rcpp::RObject crossprodRowsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                Eigen::Index count);

// The count, column means and centred cross-product of the `count` rows of
// A from row `first` on, read in place, as
// list(n = <rows taken>, shift = <n>, mean = <n>, C = <n x n>,
// missing = <n logicals>): the column means are shift + mean, each a plain
// double, so that means far from zero keep the digits that their
// differences need; missing says which columns hold a NaN or NA.
// completeRows leaves out the rows holding one.
Rcpp::RObject centredMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                 Eigen::Index count, bool completeRows);

// t(A) %*% B for the `count` rows of A from firstA on and of B from firstB
// on, read in place: an na x nb matrix.
Rcpp::RObject crossprodPairRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index firstA,
                                Eigen::Map<Eigen::MatrixXd> B, Eigen::Index firstB,
                                Eigen::Index count);

// centredMomentsRcpp() for two operands over the same rows: list(n, shift,
// mean, squares, shift_y, mean_y, squares_y, C = <na x nb cross
// co-moments>, missing, missing_y), squares being each column's sum of
// squares about its mean.
Rcpp::RObject centredCrossMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index firstA,
                                      Eigen::Map<Eigen::MatrixXd> B, Eigen::Index firstB,
                                      Eigen::Index count, bool completeRows);

// The column means (shift + mean) and the sums of squares about them of the
// `count` rows of A from `first` on, taken times `unit` (a power of two), and
// each column's largest distance from its shift: list(n, shift, mean,
// squares, largest, missing).
Rcpp::RObject columnMomentsRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first,
                                Eigen::Index count, double unit);

// t(P) %*% (P %*% Z) for P the `count` rows of A from `first` on, less
// `center` (n x 1, or n x 2: a shift and its remainder) and over `scale`
// (null: none), column by column: an n x k matrix.
Rcpp::RObject centredGramRcpp(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first, Eigen::Index count,
                              Eigen::Map<Eigen::MatrixXd> center, const double* scale,
                              Eigen::Map<Eigen::MatrixXd> Z);

// The triangular factor R (n x n, n = ncol(X) + 1 with z, else ncol(X)) of
// the QR of [X z] with each row times rowScale's entry (null: none), so that
// t(R) %*% R is that matrix's cross-product; z has X's rows.
Rcpp::RObject weightedFactorRcpp(Eigen::Map<Eigen::MatrixXd> X, const double* z,
                                 const double* rowScale);

// The same factor of the matrix whose columns start at `columns` (each of
// `count` rows), after a column of ones where `intercept`, with each
// column's sum (the ones' too) as its attribute "column_sums", summed in
// order in long double as R's colSums() sums.
Rcpp::RObject columnsFactorRcpp(const std::vector<const double*>& columns, Eigen::Index count,
                                bool intercept);

// The triangular factor of two such factors stacked, `upper` on `lower`.
Rcpp::RObject stackedFactorRcpp(Eigen::Map<Eigen::MatrixXd> upper,
                                Eigen::Map<Eigen::MatrixXd> lower);

// The block store's 64-bit checksum of the bits of the `count` rows of A
// from `first` on, taken column-major, as the store writes a block.
std::uint64_t storeChecksum(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first, Eigen::Index count);
// The same sum of columns of `count` doubles each, as though they were one
// matrix's.
std::uint64_t storeChecksumOfColumns(const std::vector<const double*>& columns, Eigen::Index count);

// Elements from .. from + n - 1 (0-based, column-major) of that block,
// copied into `out`: a slice of the block to write.
void storeSlice(Eigen::Map<Eigen::MatrixXd> A, Eigen::Index first, Eigen::Index count,
                Eigen::Index from, Eigen::Index n, double* out);

// Eigenvalues of the symmetric matrix whose lower triangle M holds, ascending.
Eigen::VectorXd getEigenValuesRcpp(Eigen::Map<Eigen::MatrixXd> M);

// One step of a glm's iteration over a block's rows (see glm_step_kernel.cpp
// for the families and links): the linear predictor, the mean, the
// deviance and validity, and where asked the factor of sqrt(w) [X z], the
// Pearson sum, the AIC's terms and the null deviance, as a named list.
// A block's model matrix as the glm step reads it, where it lies: each
// column's first row (null: a column of ones), each of `rows` rows.
struct DesignColumns {
    std::vector<const double*> columns;
    Eigen::Index rows;
};

struct GlmStepInput {
    int family, link;
    const double* y;  // m entries, or 2m: a binomial's successes then failures
    bool twoColumns;
    const double* weights;  // prior weights, or null: ones
    const double* offset;   // or null: zeros
    const double* eta;      // a given linear predictor, or null: X beta + offset
    std::vector<Eigen::Index> etaColumns;
    const double* beta;
    const double* prevEta;  // the previous predictor for the Pearson sum, or null
    std::vector<Eigen::Index> prevColumns;
    const double* prevBeta;  // null with prevEta null: no Pearson sum
    bool factor;
    std::vector<Eigen::Index> factorColumns;
    bool aic;
    bool aicConstant;  // the binomial and Poisson AIC's term of y alone, for a fit's first pass
    int nullMode;      // 0: no null deviance, 1: at nullMean, 2: at the offset's mean
    double nullMean;
};
Rcpp::RObject glmStepRcpp(const DesignColumns& X, const GlmStepInput& input);

#endif
