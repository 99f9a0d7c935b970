# The least-squares factor at magnitudes whose squares under- or overflow,
# against lm() on the same rows.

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
      for (rows in c(700, Inf)) {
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
