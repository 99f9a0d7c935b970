# Seeded randomised comparisons against base R. Each round draws a shape, a
# scale between 1e-100 and 1e100, sometimes NaN, NA or Inf at random places
# and sometimes attributes on the argument.

eps <- .Machine$double.eps

random_extent <- function() {
  if (runif(1) < 0.1) sample(50:400, 1) else sample(1:12, 1)
}

random_shape <- function() {
  switch(sample(c("zero rows", "zero cols", "row", "col", "tall", "wide", "square"), 1),
         "zero rows" = c(0, sample(0:5, 1)),
         "zero cols" = c(sample(0:5, 1), 0),
         "row" = c(1, random_extent()),
         "col" = c(random_extent(), 1),
         "tall" = (function(n) c(n + sample(1:300, 1), n))(random_extent()),
         "wide" = (function(m) c(m, m + sample(1:300, 1)))(random_extent()),
         "square" = rep(random_extent(), 2))
}

random_scale <- function() 10^runif(1, -100, 100)

sprinkle_non_finite <- function(x, where = seq_along(x)) {
  if (length(where) > 0 && runif(1) < 0.25) {
    k <- min(length(where), sample(1:3, 1))
    x[where[sample.int(length(where), k)]] <- sample(c(NaN, NA, Inf, -Inf), k, TRUE)
  }
  x
}

decorate <- function(A) {
  if (is.matrix(A) && runif(1) < 0.3) {
    dimnames(A) <- list(sprintf("r%d", seq_len(nrow(A))), sprintf("c%d", seq_len(ncol(A))))
  }
  if (runif(1) < 0.2) attr(A, "note") <- "ignored"
  if (runif(1) < 0.1) class(A) <- "decorated"
  A
}

test_that("cross-products agree with crossprod() over random shapes, scales and values", {
  set.seed(20261221)
  for (round in 1:300) {
    shape <- random_shape()
    plain <- matrix(rnorm(prod(shape)) * random_scale(), shape[1], shape[2])
    plain <- sprinkle_non_finite(plain)
    A <- if (shape[2] == 1 && runif(1) < 0.5) as.vector(plain) else plain
    label <- sprintf("round %d, %d x %d", round, shape[1], shape[2])

    result <- crossprodRcpp(decorate(A))
    expect_identical(names(result), "crossprod(A)", label = label)
    P <- result[[1]]
    expect_identical(attributes(P), list(dim = as.integer(rep(shape[2], 2))), label = label)
    expect_identical(P, t(P), label = label)

    expected <- crossprod(plain)
    expect_identical(is.na(P), is.na(expected), label = label)
    infinite <- is.infinite(expected)
    expect_identical(P[infinite], expected[infinite], label = label)
    finite <- is.finite(expected)
    bound <- crossprod_error_bound(plain) + .Machine$double.xmin
    expect_true(all(abs(P - expected)[finite] <= bound[finite]), label = label)
  }
})

test_that("eigenvalues agree with eigen() over random sizes, scales and upper triangles", {
  set.seed(1221)
  for (round in 1:200) {
    n <- if (runif(1) < 0.05) sample(100:250, 1) else sample(1:40, 1)
    X <- matrix(rnorm(n * n), n)
    S <- (X + t(X)) * random_scale()
    lower <- which(lower.tri(S, diag = TRUE))
    M <- S
    M[lower] <- sprinkle_non_finite(M[lower])
    if (runif(1) < 0.5) M[upper.tri(M)] <- sample(c(NaN, Inf, rnorm(3)), sum(upper.tri(M)), TRUE)
    label <- sprintf("round %d, n = %d", round, n)

    if (all(is.finite(M[lower]))) {
      values <- getEigenValuesRcpp(decorate(M))
      expected <- rev(eigen(S, symmetric = TRUE, only.values = TRUE)$values)
      expect_null(attributes(values))
      expect_false(is.unsorted(values), label = label)
      bound <- 16 * n * eps * max(abs(expected))
      expect_true(all(abs(values - expected) <= bound), label = label)
    } else if (n == 1) {
      expect_identical(getEigenValuesRcpp(M), M[1, 1], label = label)
    } else {
      # either the solver says it did not converge, or NaN in gives NaN out
      got <- tryCatch(getEigenValuesRcpp(M), error = identity)
      if (inherits(got, "error")) {
        expect_identical(class(got), cpp_error_classes("std::runtime_error"))
        expect_identical(conditionMessage(got), "eigenvalue solver did not converge")
      } else {
        expect_true(anyNA(got), label = label)
      }
    }
  }
})

test_that("random non-square arguments are refused with their extents", {
  set.seed(77)
  for (round in 1:100) {
    shape <- random_shape()
    if (shape[1] == shape[2]) next
    err <- tryCatch(getEigenValuesRcpp(matrix(rnorm(prod(shape)), shape[1], shape[2])),
                    error = identity)
    expect_identical(class(err)[1], "std::invalid_argument")
    expect_identical(conditionMessage(err), sprintf("non-square matrix: %d x %d", shape[1], shape[2]))
  }
})

setClass("TrelmoraProbeS4", representation(x = "numeric"))

random_bad_argument <- function() {
  n <- sample(0:6, 1)
  shaped <- function(x) if (n > 0 && runif(1) < 0.5) matrix(x, n, 1) else x
  pick <- sample(1:16, 1)
  switch(pick,
         list(shaped(sample.int(100, n, TRUE)), "wrong"),
         list(shaped(runif(n) < 0.5), "wrong"),
         list(shaped(complex(real = rnorm(n), imaginary = rnorm(n))), "wrong"),
         list(shaped(as.raw(sample(0:255, n, TRUE))), "wrong"),
         list(factor(sample(letters, n + 1, TRUE)), "wrong"),
         list(shaped(sample(letters, n, TRUE)), "incompatible"),
         list(as.list(rnorm(n)), "incompatible"),
         list(data.frame(x = rnorm(n)), "incompatible"),
         list(NULL, "incompatible"),
         list(function(x) x, "incompatible"),
         list(new.env(), "incompatible"),
         list(as.name(sample(letters, 1)), "incompatible"),
         list(quote(f(x, y)), "incompatible"),
         list(new("TrelmoraProbeS4", x = rnorm(n)), "incompatible"),
         list(getNativeSymbolInfo("trelmora_crossprodRcpp", "trelmora")$address, "incompatible"),
         list(expression(1 + 2), "incompatible"))
}

test_that("random arguments of every other type are refused with exact classes and messages", {
  set.seed(4)
  refusals <- list(wrong = c("std::invalid_argument", "Wrong R type for mapped matrix"),
                   incompatible = c("Rcpp::not_compatible", "not compatible with requested type"))
  for (round in 1:200) {
    bad <- random_bad_argument()
    want <- refusals[[bad[[2]]]]
    for (f in list(crossprodRcpp, getEigenValuesRcpp)) {
      err <- suppressWarnings(tryCatch(f(bad[[1]]), error = identity))
      expect_identical(class(err), cpp_error_classes(want[1]))
      expect_identical(conditionMessage(err), want[2])
    }
  }
})
