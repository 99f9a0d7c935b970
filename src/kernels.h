// The two numerical kernels.  Each takes a read-only view of R's storage by
// value and returns its result by value; failures leave as exceptions.
#ifndef TRELMORA_KERNELS_H
#define TRELMORA_KERNELS_H

#include <RcppEigen.h>

// t(A) %*% A as list("crossprod(A)" = <n x n matrix>), held by the returned object.
Rcpp::RObject crossprodRcpp(Eigen::Map<Eigen::MatrixXd> A);

// Eigenvalues of the symmetric matrix whose lower triangle M holds, ascending.
Eigen::VectorXd getEigenValuesRcpp(Eigen::Map<Eigen::MatrixXd> M);

#endif
