# A short tour: both functions on a sample matrix, next to base R.
library(trelmora)

A <- matrix(c(4, 2, 0.6,
              4.2, 2.1, 0.59,
              3.9, 2.0, 0.58,
              4.3, 2.1, 0.62,
              4.1, 2.2, 0.63), nrow = 5, byrow = TRUE)
cat("A:\n")
print(A)

cat("\ncrossprodRcpp(A):\n")
print(crossprodRcpp(A))
cat("base R crossprod(A):\n")
print(crossprod(A))

S <- crossprodRcpp(A)[["crossprod(A)"]]
cat("\ngetEigenValuesRcpp(S), ascending:\n")
print(getEigenValuesRcpp(S))
cat("base R eigen(S, symmetric = TRUE)$values, descending:\n")
print(eigen(S, symmetric = TRUE, only.values = TRUE)$values)

cat("\nErrors are R conditions that can be caught by class:\n")
print(tryCatch(crossprodRcpp(1:3), "std::invalid_argument" = function(e) class(e)))
