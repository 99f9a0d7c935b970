# What the tests expect of errors and of rounding, in one place.

# The classes of the condition that a C++ exception of `type` becomes.
cpp_error_classes <- function(type) c(type, "C++Error", "error", "condition")

# Expects `object` to fail with the condition of a C++ exception of `type`,
# with `message`, as a list of "message", "call" and "cppstack".
expect_cpp_error <- function(object, type, message) {
  err <- tryCatch(object, error = identity)
  expect_identical(class(err), cpp_error_classes(type))
  expect_identical(conditionMessage(err), message)
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  invisible(err)
}

# The bound on each entry's rounding error in t(A) %*% A: a dot product of
# nrow(A) terms, with room for the FMA builds.  (helper-sweep.R writes it out
# again: its functions run in a child R process without these helpers.)
crossprod_error_bound <- function(A) {
  norms <- sqrt(colSums(A^2))
  2 * (nrow(A) + 2) * .Machine$double.eps * outer(norms, norms)
}
