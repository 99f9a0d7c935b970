# lmBlocks() and glmBlocks() against lm() and glm() on the same rows.

regression_data <- function(n = 3000) {
  set.seed(27)
  d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("a", "b", "c"), n, TRUE),
                  f = factor(sample(c("v", "u"), n, TRUE), levels = c("v", "u")), w = rpois(n, 2) + 0.5,
                  k = sample(1:12, n, TRUE))
  d$y <- 1 + 2 * d$x - d$z + (d$g == "b") + rnorm(n)
  d$x[c(5, n - 100)] <- NA
  d
}

# Everything an "lm" fit and an "lm_blocks" one share, compared.
expect_like_lm <- function(fit, ref, newdata) {
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-9)
  s <- summary(fit)
  r <- summary(ref)
  expect_equal(s$coefficients, r$coefficients, tolerance = 1e-9)
  expect_equal(s[c("sigma", "r.squared", "adj.r.squared", "fstatistic", "df")],
               r[c("sigma", "r.squared", "adj.r.squared", "fstatistic", "df")], tolerance = 1e-10)
  expect_equal(c(nobs(fit), df.residual(fit)), c(nobs(ref), df.residual(ref)))
  expect_identical(fit$xlevels, ref$xlevels)
  expect_equal(c(deviance(fit), logLik(fit), AIC(fit)), c(deviance(ref), logLik(ref), AIC(ref)), tolerance = 1e-10)
  expect_equal(confint(fit), confint(ref), tolerance = 1e-10)
  for (interval in c("none", "confidence", "prediction")) {
    expect_equal(suppressWarnings(predict(fit, newdata, interval = interval)),
                 suppressWarnings(predict(ref, newdata, interval = interval)), tolerance = 1e-10)
  }
  expect_equal(predict(fit, newdata, se.fit = TRUE)$se.fit, predict(ref, newdata, se.fit = TRUE)$se.fit,
               tolerance = 1e-9)
  expect_equal(formula(fit), formula(ref), ignore_attr = TRUE)
}

test_that("lmBlocks() gives what lm() gives, over forms of model and of blocks", {
  d <- regression_data()
  cases <- list(
    list(y ~ x + z + g * f, NULL, NULL),
    list(y ~ x + log(z) + factor(k), quote(w), NULL),
    list(y ~ x + offset(z) + g, NULL, NULL),
    list(y ~ x + g, quote(w), quote(2 * z)),
    list(y ~ 0 + x + g, NULL, NULL),
    list(y ~ poly(x, 2, raw = TRUE) + g, NULL, NULL),
    list(y ~ 1, NULL, NULL))
  for (case in cases) {
    ref <- eval(bquote(lm(.(case[[1]]), d, weights = .(case[[2]]), offset = .(case[[3]]))))
    for (rows in c(1000, 317, Inf)) {
      fit <- eval(bquote(lmBlocks(.(case[[1]]), d, weights = .(case[[2]]), offset = .(case[[3]]),
                                  block_rows = .(rows))))
      expect_like_lm(fit, ref, d[c(1:5, 2999), ])
    }
  }
  # a list of blocks, a matrix with column names, readers
  parts <- split(d, rep(1:4, c(1000, 1, 1500, 499)))
  expect_like_lm(lmBlocks(y ~ x + g, parts), lm(y ~ x + g, d), d[1:3, ])
  m <- as.matrix(d[, c("x", "z", "y")])
  expect_like_lm(lmBlocks(y ~ x + z, m, block_rows = 400), lm(y ~ x + z, as.data.frame(m)), d[1:3, ])
  files <- vapply(seq_along(parts), function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(files))
  for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
  readers <- lapply(files, function(file) function() readRDS(file))
  expect_like_lm(lmBlocks(y ~ x + g, readers), lm(y ~ x + g, d), d[1:3, ])
})

test_that("a block whose model matrix is its own columns is factored from them, as its frame would be", {
  d <- regression_data()[c("x", "z", "w", "y")]
  recipe <- function(formula) trelmora:::model_recipe(formula, list(), NULL, "lmBlocks")
  view <- function(A, first = 0, count = nrow(A)) list(A = A, first = first, count = count, index = 2L)
  whole <- recipe(y ~ .)
  # the same bits as the frame's way, learning the levels or given them
  for (params in list(list(recipe = whole, levels = list()), list(recipe = whole, levels = NULL, scan = TRUE))) {
    rows <- view(d, 1000, 1700)
    expect_identical(trelmora:::lm_columns_sums(rows, params), trelmora:::lm_frame_sums(rows, params))
  }
  integer_z <- transform(d, z = as.integer(10 * z))
  labelled <- d
  attr(labelled$z, "label") <- "z"
  ways <- list(
    list("its own columns", y ~ x + z, view(d, 10, 100), TRUE),
    list("without an intercept", y ~ 0 + z + x, view(d, 10, 100), TRUE),
    list("a missing value", y ~ x + z, view(d, 0, 100), FALSE),
    list("an integer column", y ~ x + z, view(integer_z, 10, 100), FALSE),
    list("a column with attributes", y ~ x + z, view(labelled, 10, 100), FALSE),
    list("a term computed", y ~ x + log(z), view(d, 10, 100), FALSE),
    list("an interaction", y ~ x * z, view(d, 10, 100), FALSE),
    list("no rows", y ~ x + z, view(d, 10, 0), FALSE))
  for (way in ways) {
    got <- trelmora:::lm_columns_sums(way[[3]], list(recipe = recipe(way[[2]]), levels = list()))
    expect_identical(!is.null(got), way[[4]], label = way[[1]])
  }
  # a na.action of the user's own sees every block's frame
  own <- trelmora:::model_recipe(y ~ x + z, list(), function(frame) frame[-1, ], "lmBlocks")
  expect_null(trelmora:::lm_columns_sums(view(d, 10, 100), list(recipe = own, levels = list())))
  # blocks of both ways in one fit, beside lm()
  parts <- split(d, rep(1:4, c(1000, 0, 1500, 500)))
  parts[[3]]$z <- as.integer(parts[[3]]$z * 1e6) / 1e6
  stacked <- do.call(rbind, parts)
  for (formula in list(y ~ ., y ~ 0 + x + z)) {
    expect_like_lm(lmBlocks(formula, parts), lm(formula, stacked), stacked[1:3, ])
    expect_like_lm(lmBlocks(formula, stacked, block_rows = 300), lm(formula, stacked), stacked[1:3, ])
  }
  # factors (and character columns) as their indicators, under treatment
  # contrasts, with the levels the call has learnt
  set.seed(5)
  coded <- transform(d, g = factor(sample(c("c", "a", "b"), nrow(d), TRUE), levels = c("c", "a", "b")),
                     h = sample(c("u", "v"), nrow(d), TRUE))
  levels <- list(g = c("c", "a", "b", "z"), h = c("u", "v"))
  factors <- list(recipe = recipe(y ~ x + g + h), levels = levels)
  rows <- view(coded, 700, 2000)
  expect_false(is.null(trelmora:::lm_columns_sums(rows, factors)))
  expect_identical(trelmora:::lm_columns_sums(rows, factors), trelmora:::lm_frame_sums(rows, factors))
  expect_identical(trelmora:::columns_design(rows, factors),
                   trelmora:::block_design(trelmora:::block_frame(rows, factors$recipe, levels), "any"))
  summed <- coded
  contrasts(summed$g) <- contr.sum(3)
  unknown <- coded
  unknown$h[750] <- "w"
  for (other in list(summed, transform(coded, g = factor(g, ordered = TRUE)), unknown)) {
    expect_null(trelmora:::lm_columns_sums(view(other, 700, 2000), factors))
  }
  coded_parts <- split(coded, rep(1:3, c(1200, 1300, 500)))
  expect_like_lm(lmBlocks(y ~ x + g + h, coded_parts), lm(y ~ x + g + h, coded), coded[1:3, ])
  expect_like_lm(lmBlocks(y ~ ., coded, block_rows = 700), lm(y ~ ., coded), coded[1:3, ])
  # a glm's design, copied from the columns: the frame's, where the response
  # is any plain vector and no value is missing
  d$b <- as.integer(d$y > 1)
  glm_recipe <- recipe(b ~ x + z)
  design <- function(rows) trelmora:::columns_design(rows, list(recipe = glm_recipe, levels = list()))
  expect_identical(design(view(d, 10, 900)),
                   trelmora:::block_design(trelmora:::block_frame(view(d, 10, 900), glm_recipe, list()), "any"))
  expect_null(design(view(d, 0, 900)))
  parts <- lapply(parts, function(part) transform(part, b = as.integer(y > 1)))
  stacked <- do.call(rbind, parts)
  readers <- lapply(parts, function(part) function() part)
  for (blocks in list(parts, readers)) {
    expect_glm_case(alist(b ~ x + z, binomial), blocks, stacked)
  }
  expect_glm_case(alist(b ~ ., binomial), stacked[c("x", "z", "b")], stacked[c("x", "z", "b")], rows = 300)
  # a factor response takes the frame's way, with glm()'s warnings alone
  stacked$f <- factor(stacked$b, labels = c("no", "yes"))
  expect_glm_case(alist(f ~ x + z, binomial), stacked, stacked, rows = 300)
  fit <- glmBlocks(b ~ x + z, binomial, stacked, block_rows = 300)
  ref <- glm(b ~ x + z, binomial, stacked)
  expect_identical(c(nobs(fit), df.residual(fit), fit$df.null), c(nobs(ref), df.residual(ref), ref$df.null))
})

test_that("a call's passes in this session make their plan of columns once, and the call forgets it", {
  d <- regression_data()[c("x", "z", "y")]
  d$b <- as.integer(d$y > 1)
  made <- new.env()
  made$plans <- 0
  trace("columns_plan_of", where = asNamespace("trelmora"), print = FALSE,
        tracer = function() made$plans <- made$plans + 1)
  on.exit(untrace("columns_plan_of", where = asNamespace("trelmora")))
  fit <- with_plan(future::sequential, glmBlocks(b ~ x + z, binomial, d, block_rows = 500))
  expect_equal(coef(fit), coef(glm(b ~ x + z, binomial, d)), tolerance = 1e-10)
  # the pass that learns the levels makes one, the later passes another
  expect_identical(made$plans, 2)
  expect_length(ls(trelmora:::columns_plans), 0)
})

test_that("aliased coefficients are NA where lm() has them, and an ill-conditioned fit keeps its digits", {
  d <- regression_data()
  d$x2 <- 2 * d$x
  d$gz <- as.numeric(d$g == "c")
  fit <- lmBlocks(y ~ x + x2 + g + gz + z, d, block_rows = 500)
  ref <- lm(y ~ x + x2 + g + gz + z, d)
  expect_identical(is.na(coef(fit)), is.na(coef(ref)))
  expect_warning(predict(fit, d[1:4, ]), "rank-deficient")
  suppressWarnings(expect_like_lm(fit, ref, d[1:4, ]))
  expect_output(print(summary(fit)), "2 not defined because of singularities")
  # a quadratic in t on [100, 101] (condition number 1.4e9): the normal
  # equations are singular to working precision, the QR is not
  t <- seq(100, 101, length.out = 4000)
  p <- data.frame(t = t, y = 1 + t + t^2 / 100 + sin(40 * t) / 10)
  expect_error(solve(crossprod(cbind(1, t, t^2))), "singular")
  fit <- lmBlocks(y ~ t + I(t^2), p, block_rows = 1000)
  ref <- lm(y ~ t + I(t^2), p)
  expect_false(anyNA(coef(ref)))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
  expect_equal(predict(fit, p[c(1, 4000), ]), predict(ref, p[c(1, 4000), ]), tolerance = 1e-12)
})

test_that("factor levels come from every block, in the order lm() gives the stacked rows", {
  d <- regression_data(1200)
  parts <- split(d, rep(1:3, each = 400))
  parts[[2]]$g[parts[[2]]$g == "c"] <- "d"  # a level in one block only
  parts[[1]]$f <- factor(as.character(parts[[1]]$f), levels = c("v", "u", "t"))  # declared, unused
  parts[[3]]$k[1] <- 100  # sorted as a number, not as text
  stacked <- do.call(rbind, parts)
  fit <- lmBlocks(y ~ x + g + f + factor(k), parts)
  ref <- lm(y ~ x + g + f + factor(k), stacked)
  expect_identical(names(coef(fit)), names(coef(ref)))
  expect_like_lm(fit, ref, stacked[c(1, 500, 1100), ])
  expect_identical(fit$xlevels, ref$xlevels)
  expect_error(predict(fit, data.frame(x = 1, g = "zz", f = "u", k = 1)), "new level")
})

test_that("model errors name their block, and whole-column terms are refused", {
  d <- regression_data(3000)
  expect_error(lmBlocks(y ~ x, d, na.action = na.fail, block_rows = 1000),
               "^block 1: missing values in object", class = "trelmora_block_error")
  expect_error(lmBlocks(y ~ x, list(d[1:10, ], d[11:20, -1])), "^block 2: it has no column 'x'",
               class = "trelmora_block_error")
  expect_error(lmBlocks(y ~ x, list(d[1:10, ], matrix(1:4, 2))), "^block 2 is not a data frame",
               class = "trelmora_block_error")
  for (term in c("poly(x, 2)", "scale(x)", "splines::ns(z, 3)")) {
    expect_error(lmBlocks(as.formula(paste("y ~", term)), d, block_rows = 1000), "depends on the whole column")
  }
  expect_error(lmBlocks(y ~ x, d[is.na(d$x), ], block_rows = 1000), "0 \\(non-NA\\) cases")
  expect_error(lmBlocks(y ~ x, d, weights = -w, block_rows = 1000), "missing or negative weights not allowed",
               class = "trelmora_block_error")
  expect_error(lmBlocks(~ x, d), "needs a response")
  expect_error(lmBlocks(y ~ x, d, block_rows = 0), "block_rows must be")
  expect_error(lmBlocks(y ~ x, list(d), block_rows = 10), "block_rows is for a data frame")
})

glm_data <- function(n = 3000) {
  set.seed(28)
  d <- data.frame(x = rnorm(n), z = runif(n), g = sample(c("a", "b", "c"), n, TRUE), w = rpois(n, 3) + 1)
  d$yb <- rbinom(n, 1, stats::plogis(0.3 + d$x - d$z))
  d$yp <- rpois(n, exp(0.2 + 0.5 * d$x))
  d$yg <- rgamma(n, shape = 2, rate = 2 / exp(1 + 0.3 * d$x))
  d$s <- rbinom(n, d$w, stats::plogis(d$x))
  d$x[17] <- NA
  d
}

test_that("glmBlocks() gives what glm() gives, for every family and with offsets and weights", {
  d <- glm_data()
  cases <- list(
    list(yb ~ x + z + g, binomial(), NULL, NULL),
    list(cbind(s, w - s) ~ x, binomial("probit"), NULL, NULL),
    list(s / w ~ x, quasibinomial(), quote(w), NULL),
    list(yp ~ x + g, poisson(), NULL, quote(log(w))),
    list(yp ~ 0 + x, quasipoisson(), NULL, NULL),
    list(yg ~ x, Gamma("log"), quote(w), NULL),
    list(yg ~ x, inverse.gaussian("log"), NULL, NULL),
    list(yg ~ x + g, gaussian(), quote(w), quote(z)))
  for (case in cases) {
    ref <- eval(bquote(glm(.(case[[1]]), .(case[[2]]), d, weights = .(case[[3]]), offset = .(case[[4]]))))
    fit <- eval(bquote(glmBlocks(.(case[[1]]), .(case[[2]]), d, weights = .(case[[3]]), offset = .(case[[4]]),
                                 block_rows = 700)))
    expect_like_glm(fit, ref, d[c(1:4, 3000), ])
  }
  # starting values, and a family given by name
  ref <- glm(yp ~ x, "poisson", d, start = c(0, 0))
  expect_like_glm(glmBlocks(yp ~ x, "poisson", d, start = c(0, 0), block_rows = 1000), ref, d[1:3, ])
  expect_error(glmBlocks(yp ~ x, poisson, d, start = 1, block_rows = 1000), "length of 'start' should equal 2")
})

test_that("glmBlocks() warns once as glm() does, and the family's own errors name the block", {
  d <- glm_data()
  d$yb <- as.numeric(d$x > 0)
  said <- character()
  keep <- function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  withCallingHandlers(glmBlocks(yb ~ x, binomial, d, block_rows = 300), warning = keep)
  expected <- character()
  withCallingHandlers(glm(yb ~ x, binomial, d), warning = function(w) {
    expected <<- c(expected, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_setequal(said, expected)
  expect_identical(anyDuplicated(said), 0L)
  said <- character()
  withCallingHandlers(glmBlocks(s / w ~ x, binomial, d, block_rows = 300), warning = keep)
  expect_identical(said, "non-integer #successes in a binomial glm!")
  said <- character()
  withCallingHandlers(glmBlocks(yp ~ x, poisson, d, control = list(maxit = 2), block_rows = 300), warning = keep)
  expect_identical(said, "glm.fit: algorithm did not converge")
  expect_error(glmBlocks(yg ~ x, binomial, d, block_rows = 1000), "^block 1: y values must be 0 <= y <= 1",
               class = "trelmora_block_error")
})

test_that("fits are the same bits on every plan, readers included", {
  skip_on_cran()  # every plan: left to the suite's own runner
  d <- glm_data(2400)
  parts <- split(d, rep(1:6, each = 400))
  files <- vapply(seq_along(parts), function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(files))
  for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
  readers <- lapply(files, function(file) function() readRDS(file))
  shift <- 0.5  # a global of the formula, which the workers are sent
  linear <- function() lmBlocks(yg ~ x + g + I(z + shift), readers)[c("coefficients", "solution")]
  logistic <- function() {
    glmBlocks(yb ~ x + g + I(z - shift), binomial, d, block_rows = 333)[c("coefficients", "solution", "deviance")]
  }
  expect_same_under_plans(under_plans(linear()), linear())
  # an iteration is a pass: on the plans whose futures start in well under a second
  quick <- intersect(names(plans), c("multisession, 3 workers", "multicore, 5 workers", "mirai_multisession"))
  expect_same_under_plans(under_plans(logistic(), quick), logistic())
})

test_that("a family's functions and a na.action of the user's take the session's globals to the workers", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  d <- glm_data(1200)
  parts <- split(d, rep(1:3, each = 400))
  readers <- lapply(parts, function(part) function() part)
  # written at the top level, as a user writes them: their values are globals
  globals <- c("trelmora_test_linkinv", "trelmora_test_keep")
  assign(globals[1], binomial()$linkinv, envir = globalenv())
  assign(globals[2], function(frame) stats::na.omit(frame), envir = globalenv())
  on.exit(rm(list = globals, envir = globalenv()))
  family <- binomial()
  family$linkinv <- eval(quote(function(eta) trelmora_test_linkinv(eta)), globalenv())
  keep <- eval(quote(function(frame) trelmora_test_keep(frame)), globalenv())
  fits <- under_plans(list(glm = glmBlocks(yb ~ x + g, family, readers, na.action = keep),
                           lm = lmBlocks(yb ~ x + g, readers, na.action = keep)),
                      "multisession, 2 workers")[[1]]$value
  expect_identical(fits$glm$path, "R")
  expect_identical(fits$glm$family, family)
  expect_equal(coef(fits$glm), coef(glm(yb ~ x + g, binomial, d)), tolerance = 1e-10)
  expect_equal(coef(fits$lm), coef(lm(yb ~ x + g, d)), tolerance = 1e-10)
})

test_that("factors made in the formula, and character codes, take the levels lm() gives the stacked rows", {
  set.seed(33)
  n <- 2400
  d <- data.frame(x = rnorm(n), g = factor(sample(c("a", "b", "c"), n, TRUE)), h = sample(c("u", "v"), n, TRUE),
                  k = sample(c(9, 10, 100), n, TRUE), code = sample(c("9", "10", "100"), n, TRUE))
  d$y <- 1 + d$x + (d$g == "b") - (d$code == "9") + rnorm(n)
  d$x[7] <- NA
  # a level that only the last block has, and one no block uses
  d$g <- factor(d$g, levels = c("a", "b", "c", "z"))
  d$code[n - 1:5] <- "7"
  parts <- split(d, rep(1:4, each = n / 4))
  files <- vapply(seq_along(parts), function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(files))
  for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
  readers <- lapply(files, function(file) function() readRDS(file))
  terms <- c("relevel(g, ref = \"c\")", "cut(x, c(-Inf, -1, 0, 1, Inf))", "factor(k, levels = c(100, 9, 10))",
             "interaction(g, h)", "factor(g)", "code", "factor(code)", "relevel(factor(h), \"v\")", "factor(k)")
  for (term in terms) {
    f <- as.formula(paste("y ~ x +", term))
    ref <- lm(f, d)
    for (data in list(d, parts, readers)) {
      fit <- lmBlocks(f, data, block_rows = if (is.data.frame(data)) 700)
      expect_identical(names(coef(fit)), names(coef(ref)), label = term)
      expect_like_lm(fit, ref, d[c(1, 800, n), ])
      expect_identical(fit$xlevels, ref$xlevels)
    }
  }
  # a held data frame whose model columns have no missing value: its levels
  # read from its columns at once (an unused level dropped, a factor response)
  complete <- d[-7, ]
  complete$b <- factor(ifelse(complete$y > 1, "hi", "lo"), levels = c("lo", "hi", "none"))
  for (term in c("g", "code", "g + code + h")) {
    f <- as.formula(paste("y ~ x +", term))
    ref <- lm(f, complete)
    fit <- lmBlocks(f, complete, block_rows = 700)
    expect_like_lm(fit, ref, complete[c(1, 800), ])
    expect_identical(fit$xlevels, ref$xlevels)
  }
  expect_like_glm(glmBlocks(b ~ x + g, binomial, complete, block_rows = 700), glm(b ~ x + g, binomial, complete),
                  complete[1:3, ])
})

test_that("a term computed from other rows than its own is refused, naming it", {
  d <- regression_data()
  for (term in c("I(x - mean(x, na.rm = TRUE))", "I(x > median(x, na.rm = TRUE))", "cut(z, 3)", "cumsum(z)")) {
    for (rows in c(1000, Inf)) {
      expect_error(lmBlocks(as.formula(paste("y ~", term)), d, block_rows = rows),
                   paste0("block 1: ", term, " gives each row a value that depends on the other rows"), fixed = TRUE)
    }
  }
  expect_error(glmBlocks(yb ~ I(z - mean(z)), binomial, glm_data(), block_rows = 1000), "I(z - mean(z)) gives",
               fixed = TRUE)
})

test_that("contrasts, subset, and the session's vectors of a held data frame are taken as lm() takes them", {
  d <- regression_data(2000)
  contrasts(d$f) <- contr.sum(2)
  d$g <- factor(d$g)
  w <- d$w + 1
  keep <- d$z > 0.2
  v <- sin(seq_len(nrow(d)))
  parts <- split(d, rep(1:4, each = 500))
  # predict() of a factor with contrasts of its own warns, lm()'s too
  quiet <- function(expr) {
    withCallingHandlers(expr, warning = function(w) {
      if (grepl("^contrasts dropped from factor f$", conditionMessage(w))) invokeRestart("muffleWarning")
    })
  }
  cases <- list(
    list(y ~ x + f + g),
    list(y ~ x + f + g, contrasts = list(g = "contr.helmert")),
    list(y ~ x + g, subset = quote(z > 0.5 & g != "a")),
    list(y ~ x + g, subset = quote(keep)),
    list(y ~ x + g, weights = quote(w)),
    list(y ~ x + v + g),
    list(y ~ ., weights = quote(w)))
  for (case in cases) {
    ref <- eval(as.call(c(quote(lm), case[[1]], quote(d), case[-1])))
    fit <- eval(as.call(c(quote(lmBlocks), case[[1]], quote(d), case[-1], block_rows = 300)))
    quiet(expect_like_lm(fit, ref, cbind(d, v = v)[d$g != "a", ][1:4, ]))
  }
  quiet(expect_like_lm(lmBlocks(y ~ x + f, parts), lm(y ~ x + f, d), d[1:4, ]))
  # through `...`, as a user's own function passes it
  fit_blocks <- function(formula, ...) lmBlocks(formula, d, ..., block_rows = 300)
  expect_like_lm(fit_blocks(y ~ x + g, subset = z > 0.5, weights = w), lm(y ~ x + g, d, subset = z > 0.5, weights = w),
                 d[1:4, ])
  expect_error(lmBlocks(y ~ x + v, parts),
               "^block 1: it has no column 'v', which the model needs: a vector of the session")
  expect_error(lmBlocks(y ~ x + log(v), parts),
               "^block 1: variable lengths differ \\(found for 'log\\(v\\)'\\): a vector")
  expect_error(lmBlocks(y ~ x, d, subset = 1:10, block_rows = 500), "subset must be a logical expression")
})

test_that("a model's messages name the block, the column and the argument, and each warning is given once", {
  d <- regression_data(1200)
  d$g <- factor(d$g)
  parts <- split(d, rep(1:3, each = 400))
  for (other in list(as.integer(parts[[3]]$g), as.character(parts[[3]]$g))) {
    changed <- parts
    changed[[3]]$g <- other
    expect_error(lmBlocks(y ~ x + g, changed), sprintf("^block 3: its column 'g' is %s, where block 1's is a factor",
                                                       if (is.integer(other)) "numeric" else "character"),
                 class = "trelmora_block_error")
  }
  expect_error(lmBlocks(y ~ x, NULL), "^data must be a data frame")
  expect_error(lmBlocks(y ~ x, d, offset = ifelse(z > 0.9, Inf, 0), block_rows = 600),
               "block 1: NA/NaN/Inf in the offset", class = "trelmora_block_error")
  d$yl <- d$z > 0.5
  expect_no_warning(fit <- lmBlocks(yl ~ x, d, block_rows = 500))
  expect_equal(coef(fit), coef(lm(yl ~ x, d)), tolerance = 1e-10)
  counted <- function(expr) with_warnings_said(expr, distinct = FALSE)$warnings
  d$x[d$x > 1.5] <- -2
  expect_identical(counted(lmBlocks(y ~ log(x + 1), d, block_rows = 100)), "NaNs produced")
  expect_identical(counted(glmBlocks(y ~ log(x + 1), gaussian, d, block_rows = 100)), "NaNs produced")
  noisy <- lapply(parts, function(part) {
    part$yb <- as.numeric(part$z > 0.5)
    function() {
      warning("a reader's own warning")
      part
    }
  })
  expect_identical(counted(glmBlocks(yb ~ x, binomial, noisy)), "a reader's own warning")
})

test_that("a subset or a factor's codes computed from other rows are refused, and a character response is no factor", {
  d <- regression_data(2000)
  for (case in list(list(quote(y ~ x), quote(x > mean(x, na.rm = TRUE)), "subset = x > mean(x, na.rm = TRUE)"),
                    list(quote(y ~ as.numeric(factor(g))), NULL, "as.numeric(factor(g))"))) {
    call <- as.call(c(quote(lmBlocks), case[[1]], quote(d), subset = case[[2]], block_rows = 500))
    expect_error(eval(call), paste0("block 1: ", case[[3]], " gives each row a value that depends on the other rows"),
                 fixed = TRUE)
  }
  # codes that a block's first rows agree on: each block starts with a run
  # of one value, and only a later row, alone, shows the other codes
  ch <- rep(c("b", "c"), length.out = 4000)
  ch[3001:4000] <- rep(c("a", "b"), 500)
  ch[c(1:10, 2001:2010)] <- "b"
  runs <- data.frame(ch = ch, y = seq_len(4000) %% 7 + (ch == "a"))
  expect_error(lmBlocks(y ~ as.integer(factor(ch)), runs, block_rows = 2000),
               "block 1: as.integer(factor(ch)) gives each row a value that depends on the other rows", fixed = TRUE)
  g <- glm_data()
  g$answer <- ifelse(g$yb == 1, "yes", "no")
  expect_error(glm(answer ~ x, binomial, g), "y values must be 0 <= y <= 1")
  expect_error(glmBlocks(answer ~ x, binomial, g, block_rows = 1000), "block 1: y values must be 0 <= y <= 1")
})

test_that("what lm() and glm() would keep of the rows is refused by class, and singular.ok is taken", {
  d <- regression_data(1000)
  for (argument in list(list(x = TRUE), list(model = TRUE), list(y = TRUE), list(qr = TRUE))) {
    expect_error(do.call(lmBlocks, c(list(y ~ x, d), argument)),
                 paste0(names(argument), " = TRUE needs the fit's rows"), class = "trelmora_no_rows_error")
  }
  expect_error(glmBlocks(y ~ x, gaussian, d, y = TRUE), class = "trelmora_no_rows_error")
  expect_error(lmBlocks(y ~ x, d, method = "model.frame"), "method = \"qr\" is the one way")
  expect_equal(coef(lmBlocks(y ~ x, d, method = "qr", model = FALSE, x = FALSE)), coef(lm(y ~ x, d)), tolerance = 1e-10)
  d$x2 <- 2 * d$x
  expect_error(lm(y ~ x + x2, d, singular.ok = FALSE), "singular fit encountered")
  expect_error(lmBlocks(y ~ x + x2, d, singular.ok = FALSE), "singular fit encountered")
  expect_error(glmBlocks(y ~ x + x2, gaussian, d, singular.ok = FALSE), "singular fit encountered")
})

test_that("a reader whose block changes between a glm's passes is an error naming it", {
  withr::local_options(trelmora.store = FALSE)  # where blocks are read again
  d <- glm_data(1200)
  parts <- split(d, rep(1:4, each = 300))
  calls <- tempfile()
  writeLines("0", calls)
  on.exit(unlink(calls))
  readers <- lapply(seq_along(parts), function(i) {
    function() {
      if (i != 3) return(parts[[i]])
      n <- as.integer(readLines(calls)) + 1L
      writeLines(as.character(n), calls)
      if (n == 1) parts[[i]] else parts[[i]][1:200, ]
    }
  })
  expect_error(glmBlocks(yb ~ x, binomial, readers),
               "^block 3: it has 200 rows; on the first pass it had 300", class = "trelmora_block_error")
})

test_that("a factor's own contrasts are kept without a word where a block has none of its rows", {
  d <- regression_data(1200)
  d$g <- factor(d$g)
  contrasts(d$g) <- contr.sum(3)
  parts <- split(d, rep(1:3, each = 400))
  blocks <- c(parts[1:2], list(d[0, ]), parts[3])
  expect_no_warning(fit <- lmBlocks(y ~ x + g, blocks))
  expect_equal(coef(fit), coef(lm(y ~ x + g, d)), tolerance = 1e-10)
  expect_no_warning(fit <- glmBlocks(y ~ x + g, gaussian, lapply(blocks, function(b) function() b)))
  expect_equal(coef(fit), coef(glm(y ~ x + g, gaussian, d)), tolerance = 1e-10)
})
