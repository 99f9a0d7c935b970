# What the model tests share: a glmBlocks() fit checked against glm() on
# the stacked rows through every accessor, and the warnings a call gives.

# The value of `expr` and the messages of the warnings it gave, each once
# where `distinct`.
with_warnings_said <- function(expr, distinct = TRUE) {
  said <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- if (distinct) union(said, conditionMessage(w)) else c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

# Everything a "glm" fit and a "glm_blocks" one share, compared.
expect_like_glm <- function(fit, ref, newdata) {
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-6)
  expect_equal(coef(summary(fit)), coef(summary(ref)), tolerance = 1e-6)
  expect_equal(summary(fit)$dispersion, summary(ref)$dispersion, tolerance = 1e-8)
  expect_equal(c(deviance(fit), fit$null.deviance, AIC(fit), logLik(fit)),
               c(deviance(ref), ref$null.deviance, AIC(ref), logLik(ref)), tolerance = 1e-9)
  expect_equal(c(df.residual(fit), fit$df.null, nobs(fit), fit$iter),
               c(df.residual(ref), ref$df.null, nobs(ref), ref$iter))
  expect_identical(fit$xlevels, ref$xlevels)
  expect_identical(c(converged = fit$converged, boundary = fit$boundary),
                   c(converged = ref$converged, boundary = ref$boundary))
  for (type in c("link", "response")) {
    expect_equal(predict(fit, newdata, type = type), predict(ref, newdata, type = type), tolerance = 1e-9)
    expect_equal(predict(fit, newdata, type = type, se.fit = TRUE)$se.fit,
                 predict(ref, newdata, type = type, se.fit = TRUE)$se.fit, tolerance = 1e-6)
  }
}

# glmBlocks() on `blocks` (a data frame, a list of them or readers) against
# glm() on `stacked`, both called with the arguments in `model` (an alist:
# the formula, the family, and any of glm()'s others, unevaluated as the
# user writes them); `rows`, the block_rows of a data frame.  The fits and
# their warnings must agree.
expect_glm_case <- function(model, blocks, stacked, rows = NULL, newdata = stacked[1:4, ]) {
  where <- environment()
  ref <- with_warnings_said(eval(as.call(c(quote(stats::glm), model, data = quote(stacked))), where))
  fit <- with_warnings_said(eval(as.call(c(quote(glmBlocks), model, data = quote(blocks),
                                           if (!is.null(rows)) list(block_rows = rows))), where))
  expect_like_glm(fit$value, ref$value, newdata)
  expect_setequal(fit$warnings, ref$warnings)
}
