# lmBlocks() and glmBlocks() where double precision is tight: columns far
# from 1 in magnitude, against lm() and glm() on the same rows, and an
# ill-conditioned design, against its exact least-squares solution.

test_that("columns far from 1 keep lm()'s rank and numbers, in x and in y, on every block size", {
  set.seed(5)
  n <- 3000
  d <- data.frame(x = rnorm(n), u = rnorm(n))
  d$y <- 1 + d$x + rnorm(n)
  for (s in c(1e-155, 1e-160, 1e-300, 1e155, 1e200)) {
    d$t <- d$u * s
    d$ys <- d$y * s
    for (f in list(y ~ x + t, ys ~ x, ys ~ x + t)) {
      ref <- lm(f, d)
      for (rows in c(7, 700, Inf)) {
        fit <- lmBlocks(f, d, block_rows = rows)
        label <- paste(format(s), deparse(f), rows)
        expect_identical(fit$rank, ref$rank, label = label)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
        expect_equal(vcov(fit), vcov(ref), tolerance = 1e-9, label = label)
      }
    }
  }
})

test_that("a glm's columns far from 1 keep glm()'s numbers, on the native step and the R path", {
  set.seed(6)
  n <- 3000
  d <- data.frame(x = rnorm(n), u = rnorm(n))
  d$y <- rbinom(n, 1, plogis(d$x - d$u))
  d$k <- rpois(n, exp(0.5 * d$x))
  changed <- binomial()
  changed$linkinv <- function(eta) stats::plogis(eta)  # a user's own: the R path
  for (s in c(1e-160, 1e-300, 1e155, 1e200)) {
    d$t <- d$u * s
    for (case in list(list(y ~ x + t, binomial(), "native"), list(k ~ x + t, poisson(), "native"),
                      list(y ~ x + t, changed, "R"))) {
      ref <- glm(case[[1]], case[[2]], d)
      for (rows in c(700, Inf)) {
        fit <- glmBlocks(case[[1]], case[[2]], d, block_rows = rows)
        label <- paste(format(s), deparse(case[[1]]), case[[3]], rows)
        expect_identical(fit$path, case[[3]], label = label)
        expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = label)
        expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, label = label)
        expect_equal(deviance(fit), deviance(ref), tolerance = 1e-10, label = label)
      }
    }
  }
})

# The factor's core of each build, on rows of several panels and on two
# halves' factors stacked (as blocks merge), solved as lmBlocks() solves
# it, against lm.fit(); also past 100 columns, where the core leaves the QR
# to Eigen.  Returns a description of each disagreement.
magnitude_factor_sweep <- function(probe, which) {
  problems <- character()
  set.seed(156)
  m <- 5000
  for (case in c("x near 1e-155", "x near 1e155", "y near 1e155", "x near 1e155, 101 predictors")) {
    p <- if (grepl("101", case)) 101 else 2
    X <- cbind(1, matrix(rnorm(m * p), m))
    y <- drop(X %*% seq_len(p + 1)) + rnorm(m)
    scale <- if (grepl("e-155", case)) 1e-155 else 1e155
    if (startsWith(case, "y")) y <- y * scale else X[, 2] <- X[, 2] * scale
    A <- cbind(X, y)
    half <- seq_len(m / 2)
    factors <- list(rows = probe("probe_cores_factor", A, which, NULL),
                    halves = probe("probe_cores_factor", rbind(probe("probe_cores_factor", A[half, ], which, NULL),
                                                               probe("probe_cores_factor", A[-half, ], which, NULL)),
                                   which, NULL))
    ref <- stats::lm.fit(X, y)
    for (form in names(factors)) {
      if (!all(is.finite(factors[[form]]))) {
        problems <- c(problems, sprintf("%s, %s: the factor is not finite", case, form))
        next
      }
      solution <- trelmora:::solve_factor(factors[[form]], 1e-7)
      if (solution$rank != ref$rank ||
          !isTRUE(all.equal(solution$coefficients, unname(ref$coefficients), tolerance = 1e-9))) {
        problems <- c(problems, sprintf("%s, %s: rank %d, coefficients off lm.fit()'s", case, form, solution$rank))
      }
    }
  }
  problems
}

for (build in names(core_builds)) {
  test_that(sprintf("the factor's core fits columns near 1e-155 and 1e155, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    expect_identical(run_in_child(magnitude_factor_sweep, core_builds[[build]]), character())
  })
}

# The quadratic in t on [100, 101] (condition number 1.4e9) with t on the
# grid of 2^-19, so that t^2 has at most 52 bits and y = 1 + t + t^2 / 128
# is exact too (every partial sum a multiple of 2^-45 below 2^8): y lies in
# the columns' span, and the least-squares solution is (1, 1, 1/128)
# exactly.  350,000 rows in order of t: one block at the default size, the
# case where the rounding of a factor carried from panel to panel showed.
exact_quadratic <- function(seed, n = 349525) {
  set.seed(seed)
  k <- sort(sample(0:2^19, n, TRUE))
  t <- 100 + k / 2^19
  data.frame(t = t, y = 1 + t + t^2 / 128, k = k)
}

test_that("the ill-conditioned quadratic is as close to its exact solution as lm()'s, by block", {
  exact <- c(1, 1, 1 / 128)
  off <- function(fit) max(abs(coef(fit) - exact) / exact)
  errors <- vapply(1:3, function(seed) {
    d <- exact_quadratic(seed)
    c(lm = off(lm(y ~ t + I(t^2), d)), default = off(lmBlocks(y ~ t + I(t^2), d)),
      rows_1000 = off(lmBlocks(y ~ t + I(t^2), d, block_rows = 1000)))
  }, numeric(3))
  # the worst of three seeds, for each against lm()'s worst, which depends
  # on R's BLAS (1.8e-9 with the reference BLAS, 2.4e-10 with OpenBLAS;
  # lmBlocks() 3.1e-10 at its default block, 5.3e-10 at 1000 rows; 1.4e-8
  # at the default block when each panel rounded the factor)
  worst <- apply(errors, 1, max)
  expect_lt(worst[["default"]], 3 * worst[["lm"]])
  expect_lt(worst[["rows_1000"]], 3 * worst[["lm"]])
})
