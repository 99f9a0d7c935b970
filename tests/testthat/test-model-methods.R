# The fits' methods against stats' methods for lm() and glm() fits of the
# same rows: prediction, likelihoods, comparisons, refusals and updates.

methods_data <- function(n = 1200) {
  set.seed(33)
  d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("a", "b", "c"), n, TRUE), w = rpois(n, 1.5))
  d$y <- 1 + 2 * d$x - d$z + (d$g == "b") + rnorm(n)
  d$yb <- rbinom(n, 1, stats::plogis(0.3 + d$x - d$z))
  d$yp <- rpois(n, exp(0.2 + 0.5 * d$x))
  d$x2 <- 2 * d$x  # aliased with x
  d$x[7] <- NA
  d
}

# `f(fit, ...)` and `f(ref, ...)` give the same value and the same warnings;
# `fit` and `ref` may be lists of fits, given first.
expect_same_call <- function(f, fit, ref, args, tolerance = 1e-9) {
  fits <- if (inherits(fit, "model_blocks")) list(fit) else fit
  refs <- if (inherits(ref, "lm")) list(ref) else ref
  got <- with_warnings_said(do.call(f, c(fits, args)), distinct = FALSE)
  expected <- with_warnings_said(do.call(f, c(refs, args)), distinct = FALSE)
  label <- paste(deparse(args, width.cutoff = 500L), collapse = "")
  expect_equal(got$value, expected$value, tolerance = tolerance, label = label)
  expect_identical(got$warnings, expected$warnings, label = label)
}

test_that("predict() takes weights, pred.var and type = \"terms\" as predict.lm() does", {
  d <- methods_data()
  new <- d[c(1:5, 7, 1200), ]
  models <- list(
    list(y ~ x + z + g, quote(w)),  # zero weights among them
    list(y ~ x + g + x2, NULL),     # rank-deficient
    list(y ~ 0 + x + g, quote(w + 1)),
    list(y ~ x + offset(z), NULL))
  calls <- list(
    list(interval = "prediction"), list(interval = "prediction", weights = 2),
    list(interval = "prediction", weights = ~ w + 1), list(interval = "prediction", pred.var = 0.3),
    list(se.fit = TRUE, scale = 2), list(interval = "confidence", scale = 2, df = 10),
    list(type = "terms"), list(type = "terms", se.fit = TRUE), list(type = "terms", terms = "g"),
    list(type = "terms", interval = "confidence"), list(type = "terms", interval = "prediction", weights = 3))
  for (model in models) {
    ref <- eval(bquote(lm(.(model[[1]]), d, weights = .(model[[2]]))))
    fit <- eval(bquote(lmBlocks(.(model[[1]]), d, weights = .(model[[2]]), block_rows = 400)))
    for (args in calls) {
      if (identical(args$terms, "g") && !"g" %in% attr(terms(ref), "term.labels")) next
      expect_same_call(predict, fit, ref, c(list(new), args))
    }
  }
})

test_that("predict() of a glmBlocks fit gives predict.glm()'s terms, dispersions and standard errors", {
  d <- methods_data()
  new <- d[c(1:5, 7, 1200), ]
  models <- list(
    list(yb ~ x + z + g, binomial(), quote(w), NULL),
    list(yp ~ x + g, quasipoisson(), NULL, quote(log(z + 1))),
    list(yp ~ x + g + x2, poisson(), NULL, NULL))
  calls <- list(
    list(type = "terms"), list(type = "terms", terms = c("x", "g")), list(type = "terms", se.fit = TRUE),
    list(type = "response", se.fit = TRUE, dispersion = 2), list(type = "link", se.fit = TRUE))
  for (model in models) {
    ref <- eval(bquote(glm(.(model[[1]]), .(model[[2]]), d, weights = .(model[[3]]), offset = .(model[[4]]))))
    fit <- eval(bquote(glmBlocks(.(model[[1]]), .(model[[2]]), d, weights = .(model[[3]]), offset = .(model[[4]]),
                                 block_rows = 400)))
    for (args in calls) expect_same_call(predict, fit, ref, c(list(new), args), tolerance = 1e-6)
    expect_equal(summary(fit, dispersion = 2)$coefficients, summary(ref, dispersion = 2)$coefficients,
                 tolerance = 1e-6)
    expect_equal(vcov(fit, complete = FALSE), vcov(ref, complete = FALSE), tolerance = 1e-6)
  }
})

test_that("new data's offsets are evaluated as the model frame evaluates them, where the formula was written", {
  d <- methods_data()
  new <- d[c(1:5, 1200), ]
  add <- 0.5  # named as one of the package's own functions (and out of predict.lm()'s sight)
  # the fit's linear predictor of `new`, with offset `offset`
  by_hand <- function(ref, offset) drop(cbind(1, new$x) %*% coef(ref)) + offset
  fitted_in <- function(d) {
    shift <- 3
    lmBlocks(y ~ x, d, offset = z * shift, block_rows = 400)
  }
  cases <- list(
    list(lmBlocks(y ~ x + offset(z + add), d, block_rows = 400), lm(y ~ x + offset(z + add), d), new$z + add),
    list(lmBlocks(y ~ x, d, offset = z + add, block_rows = 400), lm(y ~ x, d, offset = z + add), new$z + add),
    list(fitted_in(d), lm(y ~ x, d, offset = z * 3), new$z * 3),
    list(glmBlocks(yp ~ x + offset(log(z + add)), poisson, d, block_rows = 400),
         glm(yp ~ x + offset(log(z + add)), poisson, d), log(new$z + add)))
  for (case in cases) {
    expect_equal(unname(predict(case[[1]], new)), by_hand(case[[2]], case[[3]]), tolerance = 1e-9)
  }
})

test_that("what needs the fit's rows is refused with a condition of its own class, saying what to do", {
  d <- methods_data(300)
  fits <- list(lmBlocks(y ~ x + g, d), glmBlocks(yb ~ x, binomial, d))
  refused <- list(residuals = "predict\\(\\) on a block", fitted = "predict\\(\\) on a block",
                  weights = "evaluated in the block", model.matrix = "model.matrix\\(formula\\(fit\\), block\\)",
                  model.frame = "model.frame\\(formula\\(fit\\), block\\)", predict = "give it the rows",
                  case.names = "row names")
  for (fit in fits) {
    for (name in names(refused)) {
      err <- expect_error(match.fun(name)(fit), refused[[name]], class = "trelmora_no_rows_error")
      expect_s3_class(err, "error")
    }
  }
})

test_that("likelihoods count the rows as logLik.lm() and logLik.glm() count them, zero weights and all", {
  d <- methods_data()
  pairs <- list(
    list(lm(y ~ x + g, d, weights = w), lmBlocks(y ~ x + g, d, weights = w, block_rows = 400)),
    list(glm(yb ~ x + g, binomial, d, weights = w), glmBlocks(yb ~ x + g, binomial, d, weights = w, block_rows = 400)),
    list(glm(yp ~ x, poisson, d, weights = w), glmBlocks(yp ~ x, poisson, d, weights = w, block_rows = 400)))
  for (pair in pairs) {
    expect_equal(logLik(pair[[2]]), logLik(pair[[1]]), tolerance = 1e-10)
    expect_equal(c(AIC(pair[[2]]), BIC(pair[[2]])), c(AIC(pair[[1]]), BIC(pair[[1]])), tolerance = 1e-10)
  }
  expect_equal(logLik(pairs[[1]][[2]], REML = TRUE), logLik(pairs[[1]][[1]], REML = TRUE), tolerance = 1e-10)
})

test_that("a saturated linear fit gives lm()'s NaN and Inf", {
  set.seed(5)
  d <- data.frame(x = rnorm(4), g = c("a", "b", "b", "a"), y = rnorm(4))
  fit <- lmBlocks(y ~ x + I(x^2) + g, d)
  ref <- lm(y ~ x + I(x^2) + g, d)
  expect_identical(df.residual(fit), 0L)
  expect_identical(c(deviance(fit), logLik(fit)), c(0, Inf))
  expect_equal(vcov(fit), vcov(ref))
  expect_equal(suppressWarnings(confint(fit)), suppressWarnings(confint(ref)))
  quantities <- c("coefficients", "sigma", "r.squared", "adj.r.squared", "fstatistic", "df")
  expect_equal(suppressWarnings(summary(fit)[quantities]), suppressWarnings(summary(ref)[quantities]))
})

test_that("anova(), drop1() and extractAIC() of linear fits give what they give for lm()", {
  d <- methods_data()
  models <- list(
    list(y ~ x + z + g, y ~ x, quote(w)),
    list(y ~ x + g + x2 + x:g, y ~ x + g, NULL),  # rank-deficient
    list(y ~ 0 + x + g, y ~ 0 + x, NULL),
    list(y ~ x + g + offset(z), y ~ x + offset(z), quote(w + 1)))
  for (model in models) {
    ref <- eval(bquote(lm(.(model[[1]]), d, weights = .(model[[3]]))))
    fit <- eval(bquote(lmBlocks(.(model[[1]]), d, weights = .(model[[3]]), block_rows = 400)))
    small_ref <- eval(bquote(lm(.(model[[2]]), d, weights = .(model[[3]]))))
    small <- eval(bquote(lmBlocks(.(model[[2]]), d, weights = .(model[[3]]), block_rows = 400)))
    expect_equal(anova(fit), anova(ref), tolerance = 1e-9)
    for (args in list(list(), list(test = "Chisq"), list(test = "Cp"), list(scale = 1.5), list(test = NULL))) {
      expect_same_call(anova, list(small, fit), list(small_ref, ref), args)
    }
    for (args in list(list(), list(test = "F"), list(test = "Chisq", scale = 2), list(k = log(1199)))) {
      expect_same_call(drop1, fit, ref, args)
      expect_same_call(extractAIC, fit, ref, args[names(args) != "test"])
    }
  }
  expect_same_call(drop1, fit, ref, list(~ g, test = "F"))
  # step() backwards: each drop1() from the factor, each step a refit
  expect_equal(coef(step(fit, trace = 0)), coef(step(ref, trace = 0)), tolerance = 1e-10)
  expect_error(anova(fit, lmBlocks(y ~ x, d[-1, ])), "not all fitted to the same size")
  expect_error(anova(fit, small_ref), "other lmBlocks fits only")
})

test_that("anova() of nested glmBlocks fits and extractAIC() give what they give for glm()", {
  d <- methods_data()
  models <- list(
    list(yb ~ x + z + g, yb ~ x, binomial(), quote(w)),
    list(yp ~ x + g, yp ~ x, quasipoisson(), NULL),
    list(y ~ x + g, y ~ x, gaussian(), NULL))
  for (model in models) {
    ref <- eval(bquote(glm(.(model[[1]]), .(model[[3]]), d, weights = .(model[[4]]))))
    fit <- eval(bquote(glmBlocks(.(model[[1]]), .(model[[3]]), d, weights = .(model[[4]]), block_rows = 400)))
    small_ref <- eval(bquote(glm(.(model[[2]]), .(model[[3]]), d, weights = .(model[[4]]))))
    small <- eval(bquote(glmBlocks(.(model[[2]]), .(model[[3]]), d, weights = .(model[[4]]), block_rows = 400)))
    for (args in list(list(), list(test = "Chisq"), list(test = "LRT"), list(test = "F"), list(test = "Cp"),
                      list(test = "F", dispersion = 1.7))) {
      expect_same_call(anova, list(small, fit), list(small_ref, ref), args, tolerance = 1e-7)
    }
    for (args in list(list(), list(k = log(1199)))) expect_same_call(extractAIC, fit, ref, args, tolerance = 1e-9)
  }
  expect_error(anova(fit), "give them all to anova\\(\\)")
  expect_error(anova(small, fit, test = "Rao"), "working residuals")
  expect_error(drop1(fit), "fit the smaller models")
  expect_error(add1(fit, ~ . + z), "fit the larger models")
})

test_that("family() of a linear fit is gaussian()", {
  fit <- lmBlocks(y ~ x, methods_data(300))
  expect_identical(family(fit)[c("family", "link")], gaussian()[c("family", "link")])
  expect_equal(family(fit)$linkinv(1:3), 1:3)
})

test_that("update() with new blocks gives the fit of all the rows, without the old ones", {
  d <- methods_data()
  files <- vapply(1:2, function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(files))
  saveRDS(d[801:1000, ], files[1])
  saveRDS(d[1001:1200, ], files[2])
  readers <- lapply(files, function(file) function() readRDS(file))
  news <- list(list(d[801:1200, ], block_rows = 150), list(split(d[801:1200, ], rep(1:3, c(100, 1, 299)))),
               list(readers))
  models <- list(list(y ~ x + z + g, quote(w), NULL), list(y ~ x + g, NULL, quote(z)), list(y ~ x + g + x2, NULL, NULL))
  for (model in models) {
    ref <- eval(bquote(lm(.(model[[1]]), d, weights = .(model[[2]]), offset = .(model[[3]]))))
    whole <- eval(bquote(lmBlocks(.(model[[1]]), d, weights = .(model[[2]]), offset = .(model[[3]]))))
    old <- eval(bquote(lmBlocks(.(model[[1]]), d[1:800, ], weights = .(model[[2]]), offset = .(model[[3]]))))
    for (new in news) {
      fit <- do.call(update, c(list(old), new))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
      expect_equal(vcov(fit), vcov(whole), tolerance = 1e-10)
      s <- summary(fit)
      expect_equal(s[c("coefficients", "sigma", "r.squared", "fstatistic", "df")],
                   summary(whole)[c("coefficients", "sigma", "r.squared", "fstatistic", "df")], tolerance = 1e-10)
      expect_equal(c(nobs(fit), logLik(fit), extractAIC(fit)), c(nobs(ref), logLik(ref), extractAIC(ref)),
                   tolerance = 1e-10)
      expect_same_call(predict, fit, ref, list(d[1:5, ], type = "terms"))
    }
  }
  # twice, and from a fit with no rows of level "c"
  first <- lmBlocks(y ~ x + g, d[d$g != "c", ][1:400, ])
  expect_error(update(first, d), "^block 1: factor g has new levels? c, which the fit has no coefficient for",
               class = "trelmora_block_error")
  twice <- update(update(lmBlocks(y ~ x + g, d[1:400, ]), d[401:800, ]), d[801:1200, ])
  expect_equal(coef(twice), coef(lm(y ~ x + g, d)), tolerance = 1e-10)
  # without rows, update() changes the model and fits it again, as for lm()
  expect_equal(coef(update(whole, . ~ . - g)), coef(lm(y ~ x + x2, d)), tolerance = 1e-10)
  expect_equal(coef(update(old, formula. = . ~ x, offset = NULL)), coef(lm(y ~ x, d[1:800, ])), tolerance = 1e-10)
  expect_error(update(twice, . ~ . - g), "call lmBlocks\\(\\) on all the rows")
  expect_error(update(old, d, formula. = . ~ x), "change the model in another call")
})

test_that("the accessors of terms, names, correlations and intervals give what stats' give", {
  d <- methods_data()
  cases <- list(list(lmBlocks(y ~ x + x2 + g + z, d, block_rows = 400), lm(y ~ x + x2 + g + z, d)),
                list(glmBlocks(yp ~ x + x2 + g, poisson, d, block_rows = 400), glm(yp ~ x + x2 + g, poisson, d)))
  for (case in cases) {
    fit <- case[[1]]
    ref <- case[[2]]
    # labels() of a glm() fit are empty (it keeps no assign): the terms are its own
    expect_identical(labels(fit), labels(lm(formula(ref), d)))
    expect_identical(variable.names(fit), variable.names(ref))
    expect_identical(variable.names(fit, full = TRUE), variable.names(ref, full = TRUE))
    expect_equal(coef(fit, complete = FALSE), coef(ref, complete = FALSE), tolerance = 1e-8)
    s <- summary(fit, correlation = TRUE)
    r <- summary(ref, correlation = TRUE)
    expect_equal(s$correlation, r$correlation, tolerance = 1e-6)
    expect_identical(s$df, r$df)
    expect_equal(vcov(s), vcov(r), tolerance = 1e-6)
    expect_equal(vcov(s, complete = FALSE), vcov(r, complete = FALSE), tolerance = 1e-6)
  }
  # Wald intervals, as confint.default() gives them for a glm
  fit <- cases[[2]][[1]]
  expect_equal(confint(fit, "x"), confint.default(cases[[2]][[2]], "x"), tolerance = 1e-6)
  expect_equal(confint(fit, 2:3, level = 0.9), confint.default(cases[[2]][[2]], 2:3, level = 0.9), tolerance = 1e-6)
})

test_that("a linear fit's summary prints its statistics as lm()'s prints them", {
  d <- methods_data()[-7, ]  # (a blocks fit keeps no rows to say which were dropped)
  statistics <- function(fit) {
    printed <- capture.output(print(summary(fit)))
    printed[seq(grep("^Residual standard error", printed), length(printed))]
  }
  # (the coefficients and the residual standard error round alike at 4 digits)
  expect_identical(statistics(lmBlocks(y ~ x + g + z, d, block_rows = 400)), statistics(lm(y ~ x + g + z, d)))
})
