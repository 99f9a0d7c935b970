# glmBlocks() against glm() on the stacked rows, case by case: formulas
# with `.`, blocks without rows, step halving that one block calls for,
# starting means and predictors, glm.control()'s arguments given to the
# call; and a model without coefficients.

cases_data <- function(n = 1200) {
  set.seed(33)
  d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("a", "b", "c"), n, TRUE), w = rpois(n, 3) + 1)
  d$yb <- rbinom(n, 1, stats::plogis(0.3 + d$x - d$z))
  d$yp <- rpois(n, exp(0.2 + 0.5 * d$x))
  d$s <- rbinom(n, d$w, stats::plogis(d$x))
  # a mean that the log link fits, about a response that is at times below 0
  d$yl <- exp(0.5 + 0.3 * d$x) + rnorm(n, sd = 0.8)
  d$x[17] <- NA
  d
}

# A Poisson model with the identity link, from start = c(1, 1): x sorted,
# so that only the last of 4 blocks of 100 leaves the family's range on the
# steps glm() halves.
halving_data <- function(seed, top, slope) {
  set.seed(seed)
  x <- sort(runif(400, 0, 10))
  data.frame(x = x, y = rpois(400, pmax(0.05, top - slope * x)))
}

d <- cases_data()
parts <- split(d, rep(1:3, c(400, 500, 300)))
readers <- lapply(parts, function(part) function() part)
# block 2 without rows, as a list element and from a reader
parts_empty <- list(parts[[1]], d[0, ], parts[[2]], parts[[3]])
readers_empty <- lapply(parts_empty, function(part) function() part)
# block 2 of 400 rows all missing
d_missing <- d
d_missing$x[401:800] <- NA

cases <- list(
  "a `.` formula, a data frame" = list(alist(yb ~ ., binomial), d[c("yb", "x", "z", "g")], rows = 300),
  "a `.` formula without an intercept, a list" =
    list(alist(yp ~ . - 1, poisson), lapply(parts, `[`, c("yp", "x", "g"))),
  "a `.` formula with an offset, readers" =
    list(alist(yp ~ . - w, poisson, offset = log(w)), lapply(parts, function(p) function() p[c("yp", "x", "w")])),
  "a binomial fit with an empty list element" = list(alist(yb ~ x + g, binomial), parts_empty),
  "a binomial fit of counts with an empty reader" = list(alist(cbind(s, w - s) ~ x, binomial), readers_empty),
  "a quasibinomial fit with an empty reader" = list(alist(s / w ~ x, quasibinomial, weights = w), readers_empty),
  "a binomial fit with a block whose every row is missing" = list(alist(yb ~ x + z, binomial), d_missing, rows = 400),
  "step halving that one block calls for, not at the boundary at the end" =
    list(alist(y ~ x, poisson("identity"), start = c(1, 1)), halving_data(1, 10, 1), rows = 100),
  "step halving that one block calls for, at the boundary at the end" =
    list(alist(y ~ x, poisson("identity"), start = c(1, 1)), halving_data(2, 12, 1.3), rows = 100),
  "starting means, two iterations" = list(alist(yp ~ x + g, poisson, mustart = yp + 5, maxit = 2), parts),
  "a starting predictor, which overrides start" =
    list(alist(yb ~ x + g, binomial, etastart = x - z, start = c(3, 3, 3, 3), maxit = 2), readers),
  "starting means where the family has none, with an offset" =
    list(alist(yl ~ x + offset(z / 4), gaussian("log"), mustart = pmax(yl, 0.1)), d, 300),
  "glm.control()'s maxit given to the call, with an offset" =
    list(alist(yp ~ x + offset(log(w)), poisson, maxit = 2), parts),
  "glm.control()'s epsilon given to the call" = list(alist(yb ~ x + g, binomial, epsilon = 1e-3), d, 500))

for (name in names(cases)) {
  test_that(paste("glmBlocks() gives what glm() gives:", name), {
    case <- cases[[name]]
    blocks <- case[[2]]
    stacked <- if (is.data.frame(blocks)) blocks else
      do.call(rbind, lapply(blocks, function(block) if (is.function(block)) block() else block))
    expect_glm_case(case[[1]], blocks, stacked, rows = case$rows, newdata = stacked[c(1:4, nrow(stacked)), ])
  })
}

test_that("blocks without rows leave the family's errors and warnings as glm() has them", {
  d <- cases_data(600)
  parts <- list(d[1:300, ], d[0, ], d[301:600, ])
  parts[[3]]$yb[5] <- 2
  expect_error(glmBlocks(yb ~ x, binomial, parts), "^block 3: y values must be 0 <= y <= 1",
               class = "trelmora_block_error")
  expect_error(glmBlocks(yb ~ x, binomial, list(d[0, ], d[is.na(d$x), ])), "0 \\(non-NA\\) cases")
  said <- with_warnings_said(glmBlocks(s / w ~ x, binomial, parts[-3]))$warnings
  expect_identical(said, "non-integer #successes in a binomial glm!")
})

test_that("a model without coefficients is not iterated, as glm() does not iterate it", {
  ref <- glm(yp ~ 0 + offset(log(w)), poisson, d)
  fit <- glmBlocks(yp ~ 0 + offset(log(w)), poisson, parts)
  expect_identical(coef(fit), coef(ref))
  expect_equal(c(deviance(fit), fit$null.deviance, AIC(fit), logLik(fit)),
               c(deviance(ref), ref$null.deviance, AIC(ref), logLik(ref)), tolerance = 1e-12)
  expect_identical(fit[c("iter", "converged", "boundary")], ref[c("iter", "converged", "boundary")])
  expect_equal(c(df.residual(fit), nobs(fit)), c(df.residual(ref), nobs(ref)))
  expect_equal(predict(fit, d[1:4, ], type = "response"), predict(ref, d[1:4, ], type = "response"),
               tolerance = 1e-12)
})
