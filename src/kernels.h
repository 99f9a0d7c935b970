// The numerical kernels.  Each takes a read-only view of R's storage by
// value and returns its result by value; failures leave as exceptions.
#ifndef TRELMORA_KERNELS_H
#define TRELMORA_KERNELS_H

#include <RcppEigen.h>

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

// Eigenvalues of the symmetric matrix whose lower triangle M holds, ascending.
Eigen::VectorXd getEigenValuesRcpp(Eigen::Map<Eigen::MatrixXd> M);

#endif
