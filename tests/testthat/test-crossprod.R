product_of <- function(A) crossprodRcpp(A)[["crossprod(A)"]]

# The product routine takes different paths by size: below and above its
# block sizes, and with a remainder after vectorisation.
shapes <- list(c(1, 1), c(1, 7), c(7, 1), c(3, 5), c(17, 9), c(64, 64),
               c(300, 5), c(5, 300), c(1001, 257), c(250, 800))

test_that("the result is t(A) %*% A, full and symmetric bit for bit, at many shapes", {
  set.seed(1)
  for (shape in shapes) {
    A <- matrix(rnorm(prod(shape)), shape[1], shape[2])
    P <- product_of(A)
    expect_identical(dim(P), as.integer(c(shape[2], shape[2])))
    expect_equal(P, crossprod(A), tolerance = 1e-12, label = paste(shape, collapse = " x "))
    expect_identical(P, t(P))
  }
})

test_that("the list has one element named crossprod(A) and no other attributes", {
  A <- matrix(1:6 + 0, 3, dimnames = list(letters[1:3], c("u", "v")))
  attr(A, "extra") <- "ignored"
  result <- crossprodRcpp(A)
  expect_identical(typeof(result), "list")
  expect_identical(attributes(result), list(names = "crossprod(A)"))
  expect_identical(attributes(result[[1]]), list(dim = c(2L, 2L)))
  expect_identical(result[[1]], unname(crossprod(A)))
})

test_that("extents of zero and single rows or columns give the documented matrices", {
  cases <- list(
    list(A = matrix(0, 0, 0), want = matrix(0, 0, 0)),
    list(A = matrix(0, 4, 0), want = matrix(0, 0, 0)),
    list(A = matrix(0, 0, 3), want = matrix(0, 3, 3)),
    list(A = numeric(0), want = matrix(0, 1, 1)),
    list(A = c(1, 2, 3), want = matrix(14, 1, 1)),
    list(A = matrix(c(1, 2, 3), 1), want = outer(c(1, 2, 3), c(1, 2, 3))),
    list(A = array(c(1, 2, 2), 3), want = matrix(9, 1, 1)),
    list(A = array(1, c(2, 2, 2)), want = matrix(8, 1, 1))
  )
  for (case in cases) {
    expect_identical(product_of(case$A), case$want, label = deparse(case$A))
  }
  # entries are +0.0, not -0.0
  expect_identical(1 / product_of(matrix(0, 0, 2)), matrix(Inf, 2, 2))
})

test_that("NaN and NA spread over their row and column; Inf makes the diagonal +Inf", {
  A <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9), 3)
  for (bad in c(NaN, NA)) {
    B <- A
    B[2, 2] <- bad
    P <- product_of(B)
    expect_true(all(is.na(P[2, ])) && all(is.na(P[, 2])))
    expect_false(anyNA(P[-2, -2]))
    expect_identical(is.na(P), t(is.na(P)))
  }
  B <- A
  B[1, 3] <- Inf
  P <- product_of(B)
  expect_identical(P[3, 3], Inf)
  expect_true(all(is.infinite(P[3, -3])))
  expect_identical(P[-3, -3], crossprod(A)[-3, -3])
})

test_that("the argument is left as it was", {
  A <- matrix(c(0.1, -2, 3.5, 4, 5, NaN), 2)
  copy <- A + 0
  crossprodRcpp(A)
  expect_identical(A, copy)
})
