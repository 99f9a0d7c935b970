random_symmetric <- function(n) {
  X <- matrix(rnorm(n * n), n)
  X + t(X)
}

test_that("eigenvalues agree with eigen() and come in ascending order", {
  set.seed(2)
  for (n in c(1, 2, 3, 10, 57, 200)) {
    M <- random_symmetric(n)
    values <- getEigenValuesRcpp(M)
    expected <- rev(eigen(M, symmetric = TRUE, only.values = TRUE)$values)
    expect_equal(values, expected, tolerance = 1e-10, label = paste("n =", n))
    expect_false(is.unsorted(values))
    expect_null(attributes(values))
  }
})

test_that("only the lower triangle is read", {
  expect_equal(getEigenValuesRcpp(matrix(c(1, 2, 100, 1), 2)), c(-1, 3))
  set.seed(3)
  M <- random_symmetric(6)
  N <- M
  N[upper.tri(N)] <- c(NaN, Inf, -1e300, 7, NA)
  expect_identical(getEigenValuesRcpp(N), getEigenValuesRcpp(M))
})

test_that("known spectra", {
  cases <- list(
    list(M = diag(c(3, 1, 2)), want = c(1, 2, 3)),
    list(M = matrix(0, 4, 4), want = rep(0, 4)),
    list(M = diag(5), want = rep(1, 5)),
    list(M = matrix(c(0, 1, 1, 0), 2), want = c(-1, 1)),
    list(M = matrix(0, 0, 0), want = numeric(0))
  )
  for (case in cases) {
    expect_equal(getEigenValuesRcpp(case$M), case$want, tolerance = 1e-14,
                 label = deparse(case$M))
  }
})

test_that("a 1 x 1 argument gives its own value bit for bit, NaN included", {
  for (x in c(-0.1234567890123, 0, 1e308, Inf, NaN, NA)) {
    expect_identical(getEigenValuesRcpp(matrix(x, 1, 1)), x)
    expect_identical(getEigenValuesRcpp(x), x)
  }
})

test_that("a non-square argument is refused before the solver runs", {
  cases <- list(list(matrix(1, 5, 4), "non-square matrix: 5 x 4"),
                list(matrix(1, 1, 3), "non-square matrix: 1 x 3"),
                list(c(1, 2, 3), "non-square matrix: 3 x 1"),
                list(numeric(0), "non-square matrix: 0 x 1"),
                list(matrix(0, 0, 2), "non-square matrix: 0 x 2"),
                list(array(1, c(2, 2, 2)), "non-square matrix: 8 x 1"))
  for (case in cases) {
    err <- expect_error(getEigenValuesRcpp(case[[1]]), class = "std::invalid_argument")
    expect_identical(conditionMessage(err), case[[2]])
  }
})

test_that("no convergence is an error, not a result", {
  for (bad in c(NaN, NA, Inf)) {
    M <- diag(3)
    M[3, 1] <- bad
    err <- expect_error(getEigenValuesRcpp(M), class = "std::runtime_error")
    expect_identical(conditionMessage(err), "eigenvalue solver did not converge")
  }
})

test_that("the argument is left as it was", {
  M <- matrix(c(2, 1, 5, 3), 2)
  copy <- M + 0
  getEigenValuesRcpp(M)
  expect_identical(M, copy)
})
