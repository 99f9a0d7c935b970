# The native glm step against glm() on the stacked rows, family by family
# and link by link, and the R path that any other family object takes,
# forced here with stock families whose code a user rewrote.

# A response for each family and link, about a mean that stays in the
# family's range whatever the offset (0 to 0.2) adds.
step_cases <- list(
  list(binomial("logit"), function(eta) rbinom(length(eta), 1, plogis(eta))),
  list(binomial("probit"), function(eta) rbinom(length(eta), 1, pnorm(eta))),
  list(binomial("cloglog"), function(eta) rbinom(length(eta), 1, 1 - exp(-exp(eta)))),
  list(quasibinomial("logit"), function(eta) rbinom(length(eta), 1, plogis(eta))),
  list(quasibinomial("probit"), function(eta) rbinom(length(eta), 1, pnorm(eta))),
  list(quasibinomial("cloglog"), function(eta) rbinom(length(eta), 1, 1 - exp(-exp(eta)))),
  list(poisson("log"), function(eta) rpois(length(eta), exp(eta))),
  list(poisson("identity"), function(eta) rpois(length(eta), 3 + eta)),
  list(poisson("sqrt"), function(eta) rpois(length(eta), (2 + eta)^2)),
  list(quasipoisson("log"), function(eta) rpois(length(eta), exp(eta))),
  list(quasipoisson("identity"), function(eta) rpois(length(eta), 3 + eta)),
  list(quasipoisson("sqrt"), function(eta) rpois(length(eta), (2 + eta)^2)),
  list(gaussian("identity"), function(eta) eta + rnorm(length(eta))),
  list(gaussian("log"), function(eta) exp(eta) + rnorm(length(eta), sd = 0.1)),
  list(Gamma("inverse"), function(eta) rgamma(length(eta), 2, rate = 2 * (2 + eta))),
  list(Gamma("log"), function(eta) rgamma(length(eta), 2, rate = 2 / exp(eta))),
  list(inverse.gaussian(), function(eta) rgamma(length(eta), 50, 50) / sqrt(3 + eta)))

# Prior weights with zeros among them, an offset, a factor; y from `draw`.
step_data <- function(draw, n = 900, seed = 7) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n), g = sample(c("a", "b", "c"), n, TRUE), o = runif(n, 0, 0.2),
                  w = rpois(n, 2) + 1)
  d$w[seq(5, n, by = 37)] <- 0
  d$y <- draw(0.3 * d$x1 + 0.4 * d$x2 + 0.1 * (d$g == "b"))
  d
}

# The same family with its aic's body in braces: the same values, but not
# the code stats makes, so that the fit takes the R path.
rewritten <- function(family) {
  body(family$aic) <- call("{", body(family$aic))
  family
}

fit_both_ways <- function(model, blocks, stacked, path) {
  fit <- with_warnings_said(eval(as.call(c(quote(glmBlocks), model, data = quote(blocks)))))
  ref <- with_warnings_said(eval(as.call(c(quote(stats::glm), model, data = quote(stacked)))))
  expect_identical(fit$value$path, path)
  # summary.glm() says that rows of weight zero leave the dispersion
  suppressWarnings(expect_like_glm(fit$value, ref$value, stacked[c(1:4, nrow(stacked)), ]))
  expect_setequal(fit$warnings, ref$warnings)
}

for (case in step_cases) {
  family <- case[[1]]
  test_that(sprintf(paste("%s(%s) takes the native step and the R path, each as glm() fits it, with weights,",
                          "zeros among them, an offset and an empty block"), family$family, family$link), {
    d <- step_data(case[[2]])
    blocks <- list(d[1:300, ], d[0, ], d[301:900, ])
    for (path in c("native", "R")) {
      used <- if (path == "native") family else rewritten(family)
      fit_both_ways(list(y ~ x1 + x2 + g, used, weights = quote(w), offset = quote(o)), blocks, d, path)
      fit_both_ways(list(y ~ x1 + x2, used), blocks, d, path)
    }
  })
}

test_that("a family whose function a user changed takes the R path, with that function's numbers", {
  d <- step_data(step_cases[[7]][[2]])
  family <- poisson()
  # a mean a little off the log link's: a different model, which only the
  # family's own R code fits
  family$linkinv <- function(eta) pmax(exp(eta) * 1.01, .Machine$double.eps)
  fit <- glmBlocks(y ~ x1 + x2, family, list(d[1:450, ], d[451:900, ]))
  ref <- glm(y ~ x1 + x2, family, d)
  expect_identical(fit$path, "R")
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_false(isTRUE(all.equal(coef(fit), coef(glm(y ~ x1 + x2, poisson(), d)), tolerance = 1e-6)))
  expect_identical(glmBlocks(y ~ x1 + x2, poisson(), d)$path, "native")
})

test_that("the native step knows a family by its names and its code alone", {
  expect_identical(trelmora:::glm_native_family(binomial("cloglog"))[c("family", "link")], list(family = 1, link = 3))
  expect_identical(trelmora:::glm_native_family(Gamma("inverse"))[c("family", "link")], list(family = 4, link = 7))
  expect_null(trelmora:::glm_native_family(Gamma("identity")))
  expect_null(trelmora:::glm_native_family(binomial("cauchit")))
  expect_null(trelmora:::glm_native_family(quasi()))
  expect_null(trelmora:::glm_native_family(rewritten(binomial())))
  renamed <- gaussian()
  renamed$family <- "Gamma"
  expect_null(trelmora:::glm_native_family(renamed))
  changed <- binomial()
  changed$initialize <- expression({
    mustart <- rep(0.5, nobs)
    n <- rep(1, nobs)
  })
  expect_null(trelmora:::glm_native_family(changed))
})

test_that("the native step takes a binomial's two columns and factor response, and the family's errors", {
  d <- step_data(function(eta) rbinom(length(eta), 5, plogis(eta)))
  d$f <- factor(ifelse(d$y > 2, "yes", "no"))
  blocks <- list(d[1:400, ], d[401:900, ])
  fit_both_ways(list(cbind(y, 5 - y) ~ x1 + g, binomial()), blocks, d, "native")
  fit_both_ways(list(f ~ x1 + x2, binomial("probit"), weights = quote(w)), blocks, d, "native")
  d$y[650] <- -1
  expect_error(glmBlocks(y ~ x1, poisson(), list(d[1:400, ], d[401:900, ])),
               "^block 2: negative values not allowed for the 'Poisson' family")
  d$y <- abs(d$y) + 1
  d$y[650] <- 0
  expect_error(glmBlocks(y ~ x1, Gamma(), list(d[1:400, ], d[401:900, ])),
               "^block 2: non-positive values not allowed for the 'Gamma' family")
})

test_that("the native step's AIC of counts that are not whole, and a fit that stops one step from its start", {
  d <- step_data(function(eta) rpois(length(eta), exp(eta)) + 0.5)
  blocks <- list(d[1:300, ], d[0, ], d[301:900, ])
  fit_both_ways(list(y ~ x1 + x2, poisson()), blocks, d, "native")
  # and a binomial's of successes that are not whole, summed row by row
  b <- step_data(step_cases[[1]][[2]])
  fit_both_ways(list(y ~ x1 + x2, binomial(), weights = quote(w / 3)), list(b[1:450, ], b[451:900, ]), b, "native")
  # the Pearson sum of the last step needs the start's weights
  fit_both_ways(list(y ~ x1 + g, Gamma("log"), maxit = 1), blocks, d, "native")
  fit_both_ways(list(y ~ x1 + g, gaussian(), weights = quote(w)), blocks, d, "native")
})

test_that("the native step refuses what does not fit its block", {
  X <- cbind(1, 1:4)
  step <- function(i = 1, value = X) {
    args <- list(X, as.double(c(0, 1, 1, 0)), NULL, NULL, NULL, NULL, c(0, 0), NULL, NULL, NULL, NULL,
                 c(1, 1, 1, 0, 0, 0, 0))
    args[i] <- list(value)
    do.call(.Call, c(list(trelmora:::trelmora_glmStepRcpp), args))
  }
  expect_equal(crossprod(step()$factor), crossprod(cbind(X, qlogis(0.5) + (c(0, 1, 1, 0) - 0.5) / 0.25) * 0.5))
  expect_error(step(2, c(0, 1)), "an entry per row")
  expect_error(step(7, 1), "coefficients must match")
  expect_error(step(11, 3), "columns must be columns of X")
  expect_error(step(12, c(1, 1)), "seven settings")
  expect_error(step(7, NULL), "a linear predictor or coefficients")
})

test_that("the native step reads a block's columns where they lie, with its matrix's bits", {
  set.seed(3)
  n <- 1600
  first <- 37
  rows <- first + seq_len(1500)  # past one chunk of rows, and not a multiple of it
  x1 <- rnorm(n)
  x2 <- runif(n)
  b <- as.double(sample(0:1, 1500, TRUE))  # an indicator made for the block's rows alone
  X <- cbind(1, x1[rows], x2[rows], b)
  columns <- list(list(x1, x2, b), c(first, first, 0), 1500, TRUE)
  y <- as.double(rbinom(1500, 1, 0.4))
  step <- function(X, beta, eta_columns = NULL, prev = NULL, prev_columns = NULL, factor_columns = NULL) {
    .Call(trelmora:::trelmora_glmStepRcpp, X, y, NULL, NULL, NULL, eta_columns, beta, NULL, prev_columns, prev,
          factor_columns, c(6, 1, 1, 0, 0, 0, 0))
  }
  cases <- list(
    list(beta = c(0.1, 0.2, -0.3, 0.4)),
    list(beta = c(0.1, -0.3), eta_columns = c(1, 3), factor_columns = c(1, 3)),
    list(beta = c(0.1, 0.2, -0.3, 0.4), prev = c(0, 0.1, 0, 0.2)),
    list(beta = c(0.2, 0.4), eta_columns = c(2, 4), prev = c(0.1, 0.3), prev_columns = c(1, 2),
         factor_columns = c(2, 4)))
  for (case in cases) {
    expect_identical(do.call(step, c(list(columns), case)), do.call(step, c(list(X), case)))
  }
  expect_error(step(list(list(1:1600), 0, 1500, TRUE), 1), "list of double vectors")
  expect_error(step(list(list(x1), 200, 1500, TRUE), c(0, 1)), "row")
})

test_that("an infinite value among a block's columns stops the fit as glm() stops, naming the block", {
  d <- data.frame(x = c(1:9, Inf), y = rep(0:1, 5))
  expect_error(glm(y ~ x, binomial, d), "NA/NaN/Inf in 'x'", fixed = TRUE)
  expect_error(glmBlocks(y ~ x, binomial, d, block_rows = 5), "block 2: NA/NaN/Inf in 'x'", fixed = TRUE,
               class = "trelmora_block_error")
})
