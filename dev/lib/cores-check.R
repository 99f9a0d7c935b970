# A short check of both functions against base R, printing the build of the
# numeric cores in use.  Usage: cores-check.R EXPECTED_BUILD ("any" to skip
# that comparison).  Exits non-zero on any disagreement.
library(trelmora)
expected <- commandArgs(TRUE)[1]
chosen <- trelmora:::numeric_cores_name()
cat("numeric cores:", chosen, "\n")
ok <- is.na(expected) || expected %in% c("any", chosen)
set.seed(11)
for (shape in list(c(1, 1), c(9, 4), c(4, 9), c(500, 120), c(2000, 300))) {
  A <- matrix(rnorm(prod(shape)), shape[1], shape[2])
  P <- crossprodRcpp(A)[["crossprod(A)"]]
  ok <- ok && isTRUE(all.equal(P, crossprod(A), tolerance = 1e-12)) && identical(P, t(P))
}
for (n in c(1, 3, 50, 400)) {
  M <- crossprod(matrix(rnorm(n * n), n))
  expected_values <- rev(eigen(M, symmetric = TRUE, only.values = TRUE)$values)
  ok <- ok && isTRUE(all.equal(getEigenValuesRcpp(M), expected_values, tolerance = 1e-10))
}
ok <- ok && inherits(try(getEigenValuesRcpp(matrix(1, 2, 3)), silent = TRUE), "try-error")
cat(if (ok) "cores check: results right\n" else "cores check: FAILED\n")
quit(status = if (ok) 0 else 1)
