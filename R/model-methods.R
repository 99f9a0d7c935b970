# The methods of the two fit classes, "lm_blocks" and "glm_blocks", as
# stats' methods for "lm" and "glm" give them; what they share is a
# method of their parent class, "model_blocks".

#' @importFrom stats add1 anova case.names drop1 extractAIC fitted model.frame model.matrix residuals update
#' @importFrom stats variable.names weights
NULL

# How print.lm() and print.glm() show the call (`after` the word "Call:"),
# and how their summaries begin: the call and the coefficients.
print_call <- function(call, after) {
  cat("\nCall:", after, paste(deparse(call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
}

print_summary_head <- function(x, digits, ...) {
  print_call(x$call, "\n")
  aliased <- sum(x$aliased)
  cat("Coefficients:", if (aliased > 0) sprintf(" (%d not defined because of singularities)", aliased), "\n",
      sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, ...)
}

#' @export
coef.model_blocks <- function(object, complete = TRUE, ...) {
  if (complete) object$coefficients else object$coefficients[!is.na(object$coefficients)]
}

#' @export
labels.model_blocks <- function(object, ...) {
  # as labels.lm(): the terms with an estimated coefficient
  labels <- attr(object$terms, "term.labels")
  labels[unique(object$assign[object$solution$pivot[seq_len(object$rank)]])]
}

#' @export
variable.names.model_blocks <- function(object, full = FALSE, ...) {
  # in the pivoted order, as variable.names.lm() gives them
  names <- names(object$coefficients)[object$solution$pivot]
  if (full) names else names[seq_len(object$rank)]
}

#' @export
case.names.model_blocks <- function(object, ...) {
  stop(no_rows_error("case.names()", "the row names of the blocks are the blocks' own"))
}

#' @export
nobs.model_blocks <- function(object, ...) object$nobs

#' @export
df.residual.model_blocks <- function(object, ...) object$df.residual

#' @export
deviance.model_blocks <- function(object, ...) object$deviance

#' @export
formula.model_blocks <- function(x, ...) stats::formula(x$terms)

# A fit keeps no rows: what needs them is refused, each time saying what to
# do instead, with a condition of its own class.
no_rows_error <- function(what, instead) {
  structure(class = c("trelmora_no_rows_error", "error", "condition"), list(
    message = sprintf("%s needs the fit's rows, which a blocks fit does not keep (they are as long as the data): %s",
                      what, instead),
    call = NULL))
}

on_a_block <- "call predict() on a block of rows"

#' @export
residuals.model_blocks <- function(object, ...) {
  stop(no_rows_error("residuals()", paste0(on_a_block, ": the block's response less its prediction (type = ",
                                           "\"response\" for a glm) is its residuals")))
}

#' @export
fitted.model_blocks <- function(object, ...) {
  stop(no_rows_error("fitted()", paste(on_a_block, "to have its fitted values")))
}

#' @export
weights.model_blocks <- function(object, ...) {
  stop(no_rows_error("weights()", "a block's prior weights are its `weights` expression, evaluated in the block"))
}

#' @export
model.frame.model_blocks <- function(formula, ...) {
  stop(no_rows_error("model.frame()", "stats::model.frame(formula(fit), block) makes a block's frame"))
}

#' @export
model.matrix.model_blocks <- function(object, ...) {
  stop(no_rows_error("model.matrix()", "stats::model.matrix(formula(fit), block) makes a block's matrix"))
}

# The rows of the fit's model frame, those of weight zero among them: what
# stats' methods take as length(residuals).
frame_row_count <- function(object) object$frame_rows

# The model's frame and matrix for new data, as predict.lm() makes them;
# the offset is the frame's (formula offsets and `offset =` alike, each
# evaluated in the new rows and then where the formula was written).
new_design <- function(object, newdata, na.action = stats::na.pass) {
  terms <- stats::delete.response(object$terms)
  made <- as.call(c(list(quote(stats::model.frame), formula = quote(terms), data = quote(newdata),
                         na.action = quote(na.action), xlev = quote(xlevels)),
                    if (!is.null(object$offset_call)) list(offset = object$offset_call)))
  frame <- eval(made, list(terms = terms, newdata = newdata, na.action = na.action, xlevels = object$xlevels))
  classes <- attr(terms, "dataClasses")
  if (!is.null(classes)) stats::.checkMFClasses(classes, frame)
  X <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
  offset <- stats::model.offset(frame)
  list(X = X, offset = if (is.null(offset)) rep(0, nrow(X)) else as.vector(offset))
}

# The model matrix's column means over the fit's frame, as predict.lm()
# centres the terms with them.
column_means <- function(object) object$column_sums / object$frame_rows

# predict.lm()'s arithmetic on new rows: `fit` (type "response": the linear
# predictor; "terms": a column for each term, and attribute "constant") and,
# with `se`, `variance`, its variance with the scale `res_var`.
predict_parts <- function(object, design, type, terms, se, res_var) {
  X <- design$X
  p <- object$rank
  p1 <- seq_len(p)
  piv <- object$solution$pivot[p1]
  beta <- object$coefficients
  if (p < ncol(X)) warning("prediction from a rank-deficient fit may be misleading", call. = FALSE)
  # the inverse of the pivoted triangle: its rows follow the pivot
  r_inverse <- if (se && p > 0) backsolve(object$solution$triangle, diag(p))
  if (type == "response") {
    fit <- drop(X[, piv, drop = FALSE] %*% beta[piv]) + design$offset
    if (!se) return(list(fit = fit))
    variance <- if (p > 0) drop((X[, piv] %*% r_inverse)^2 %*% rep(res_var, p)) else rep(0, nrow(X))
    return(list(fit = fit, variance = variance))
  }
  tt <- object$terms
  assign <- object$assign
  labels <- attr(tt, "term.labels")
  intercept <- attr(tt, "intercept") > 0L
  if (intercept) labels <- c("(Intercept)", labels)
  parts <- split(order(assign), factor(assign, labels = labels))
  if (intercept) {
    parts$"(Intercept)" <- NULL
    means <- column_means(object)
    constant <- sum(means[piv] * beta[piv])
    X <- sweep(X, 2L, means, check.margin = FALSE)
  }
  if (length(parts) == 0) {
    fit <- variance <- matrix(0, nrow(X), 0L)
  } else {
    fit <- variance <- matrix(NA_real_, nrow(X), length(parts), dimnames = list(rownames(X), names(parts)))
    unpivot <- rep.int(0L, ncol(X))
    unpivot[piv] <- p1
    for (i in seq_along(parts)) {
      columns <- parts[[i]]
      kept <- unpivot[columns]
      columns[kept == 0L] <- 0L
      some <- any(columns > 0L)
      fit[, i] <- if (some) X[, columns, drop = FALSE] %*% beta[columns] else 0
      if (se) {
        variance[, i] <- if (some) {
          as.matrix(X[, columns, drop = FALSE] %*% r_inverse[kept, , drop = FALSE])^2 %*% rep.int(res_var, p)
        } else {
          0
        }
      }
    }
    if (!is.null(terms)) {
      fit <- fit[, terms, drop = FALSE]
      variance <- variance[, terms, drop = FALSE]
    }
  }
  attr(fit, "constant") <- if (intercept) constant else 0
  list(fit = fit, variance = if (se) variance)
}

no_newdata <- function(what) {
  no_rows_error(sprintf("%s without newdata", what), "give it the rows to predict as newdata")
}

#' @export
family.lm_blocks <- function(object, ...) stats::gaussian()

#' @export
vcov.lm_blocks <- function(object, complete = TRUE, ...) {
  covariance <- unscaled_covariance(object$solution, names(object$coefficients)) *
    (object$deviance / object$df.residual)
  if (complete) covariance else covariance[!is.na(object$coefficients), !is.na(object$coefficients), drop = FALSE]
}

# logLik.lm()'s, which counts the rows of non-zero weight (nobs).
#' @export
logLik.lm_blocks <- function(object, REML = FALSE, ...) {
  p <- object$rank
  n_all <- object$nobs
  n <- if (REML) n_all - p else n_all
  value <- 0.5 * (object$log_weights - n * (log(2 * pi) + 1 - log(n) + log(object$deviance)))
  if (REML) value <- value - sum(log(abs(diag(object$solution$triangle))))
  structure(value, nall = n_all, nobs = n, df = p + 1, class = "logLik")
}

#' @export
confint.lm_blocks <- function(object, parm, level = 0.95, ...) {
  interval_of(object, parm, level, function(a) stats::qt(a, object$df.residual))
}

# The estimates plus and minus their standard errors times `quantile` of
# the two tails, as confint.lm() and confint.default() name them.
interval_of <- function(object, parm, level, quantile) {
  estimates <- object$coefficients
  if (missing(parm)) parm <- names(estimates) else if (is.numeric(parm)) parm <- names(estimates)[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  percent <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  se <- sqrt(diag(vcov(object)))[parm]
  interval <- estimates[parm] + se %o% quantile(a)
  dimnames(interval) <- list(parm, percent)
  interval
}

#' @export
print.lm_blocks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call, "\n")
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\n")
  invisible(x)
}

# The components of sqrt(w) times the fitted values, in the basis of the
# effects: with an offset, its own components are added (`offset` FALSE:
# the fitted values less the offset, the effects themselves).
fitted_components <- function(object, offset = TRUE) {
  solution <- object$solution
  rank <- object$rank
  explained <- solution$effects[seq_len(rank)]
  if (is.null(solution$offset) || !offset) return(explained)
  p <- length(object$coefficients)
  if (p == 0) return(solution$offset)
  fitted <- qr.qty(solution$qr, solution$offset[seq_len(p)])
  fitted[seq_len(rank)] <- fitted[seq_len(rank)] + explained
  c(fitted, solution$offset[-seq_len(p)])
}

# The summary's R^2 and F statistic as summary.lm() has them, from the
# effects: with an intercept (the factor's first column, which pivoting
# never moves), the explained sum of squares about the weighted mean is
# that of the effects after the first.  Where this R's summary.lm() counts
# an offset in the fitted values, so does this.
#' @export
summary.lm_blocks <- function(object, correlation = FALSE, symbolic.cor = FALSE, ...) {
  solution <- object$solution
  rank <- object$rank
  rdf <- object$df.residual
  resvar <- object$deviance / rdf
  df_int <- if (object$intercept) 1L else 0L
  explained <- fitted_components(object, offset = summary_counts_offset())
  mss <- sum((if (object$intercept) explained[-1L] else explained)^2)
  kept <- solution$pivot[seq_len(rank)]
  covariance <- unscaled_covariance(solution, names(object$coefficients))
  se <- sqrt(diag(covariance)[kept] * resvar)
  estimate <- object$coefficients[kept]
  t <- estimate / se
  table <- cbind(Estimate = estimate, "Std. Error" = se, "t value" = t,
                 "Pr(>|t|)" = 2 * stats::pt(abs(t), rdf, lower.tail = FALSE))
  result <- list(call = object$call, terms = object$terms, coefficients = table,
                 aliased = is.na(object$coefficients), sigma = sqrt(resvar),
                 df = c(rank, rdf, length(object$coefficients)),
                 cov.unscaled = covariance[kept, kept, drop = FALSE])
  if (rank != df_int) {
    result$r.squared <- mss / (mss + object$deviance)
    result$adj.r.squared <- 1 - (1 - result$r.squared) * ((object$nobs - df_int) / rdf)
    result$fstatistic <- c(value = (mss / (rank - df_int)) / resvar, numdf = rank - df_int, dendf = rdf)
  } else {
    result$r.squared <- result$adj.r.squared <- 0
  }
  if (correlation) result$correlation <- correlation_of(result$cov.unscaled)
  result$symbolic.cor <- symbolic.cor
  class(result) <- "summary.lm_blocks"
  result
}

# The correlation of the estimates, as summary.lm() and summary.glm() give it.
correlation_of <- function(unscaled) {
  scale <- sqrt(diag(unscaled))
  unscaled / outer(scale, scale)
}

#' @export
vcov.summary.lm_blocks <- function(object, complete = TRUE, ...) {
  with_aliased(object$sigma^2 * object$cov.unscaled, object$aliased, complete)
}

#' @export
vcov.summary.glm_blocks <- function(object, complete = TRUE, ...) {
  with_aliased(object$cov.scaled, object$aliased, complete)
}

# A summary's covariance with NA rows and columns for the aliased
# coefficients, where `complete`, as vcov() of a summary gives it.
with_aliased <- function(covariance, aliased, complete) {
  if (!complete) return(covariance)
  full <- matrix(NA_real_, length(aliased), length(aliased), dimnames = list(names(aliased), names(aliased)))
  full[rownames(covariance), colnames(covariance)] <- covariance
  full
}

#' @export
print.summary.lm_blocks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_summary_head(x, digits, ...)
  cat("\nResidual standard error:", format(signif(x$sigma, digits)), "on", x$df[2L], "degrees of freedom\n")
  if (!is.null(x$fstatistic)) {
    f <- x$fstatistic
    cat("Multiple R-squared: ", formatC(x$r.squared, digits = digits))
    cat(",\tAdjusted R-squared: ", formatC(x$adj.r.squared, digits = digits), "\nF-statistic:",
        formatC(f[1L], digits = digits), "on",
        f[2L], "and", f[3L], "DF,  p-value:",
        format.pval(stats::pf(f[1L], f[2L], f[3L], lower.tail = FALSE), digits = digits))
    cat("\n")
  }
  cat("\n")
  invisible(x)
}

# Whether summary.lm() takes R^2 of the fitted values with the offset in
# them (as R 4.2 does) or less it.
summary_counts_offset <- function() !any(grepl("offset", deparse(stats::summary.lm), fixed = TRUE))

# predict.lm()'s arguments and results; `weights` (a number, a vector or a
# one-sided formula evaluated in newdata) or `pred.var` give the prediction
# variance of a weighted fit.
#' @export
predict.lm_blocks <- function(object, newdata, se.fit = FALSE, scale = NULL, df = Inf,
                              interval = c("none", "confidence", "prediction"), level = 0.95,
                              type = c("response", "terms"), terms = NULL, na.action = stats::na.pass,
                              pred.var = res.var / weights, weights = 1, ...) {
  if (missing(newdata) || is.null(newdata)) stop(no_newdata("predict()"))
  interval <- match.arg(interval)
  type <- match.arg(type)
  if (interval == "prediction") {
    if (missing(weights) && object$weighted && missing(pred.var)) {
      warning("Assuming constant prediction variance even though model fit is weighted\n", call. = FALSE)
    }
    if (inherits(weights, "formula")) {
      if (length(weights) != 2L) stop("'weights' as formula should be one-sided", call. = FALSE)
      weights <- eval(weights[[2L]], newdata, environment(weights))
    }
  }
  se <- se.fit || interval != "none"
  if (is.null(scale)) {
    df <- object$df.residual
    res.var <- object$deviance / df
  } else {
    res.var <- scale^2
  }
  design <- new_design(object, newdata, na.action)
  parts <- predict_parts(object, design, type, terms, se, res.var)
  fit <- parts$fit
  if (interval != "none") {
    t <- stats::qt((1 - level) / 2, df)
    width <- t * switch(interval, confidence = sqrt(parts$variance), prediction = sqrt(parts$variance + pred.var))
    if (type == "terms") {
      return(list(fit = fit, se.fit = sqrt(parts$variance), lwr = fit + width, upr = fit - width, df = df,
                  residual.scale = sqrt(res.var)))
    }
    fit <- cbind(fit, fit + width %o% c(1, -1))
    colnames(fit) <- c("fit", "lwr", "upr")
  }
  if (!se.fit) return(fit)
  list(fit = fit, se.fit = sqrt(parts$variance), df = df, residual.scale = sqrt(res.var))
}

# summary.glm()'s dispersion, where not given: 1 for the binomial and
# Poisson families, otherwise Pearson's statistic over the residual degrees
# of freedom.
glm_dispersion <- function(object, dispersion = NULL) {
  if (!is.null(dispersion)) return(dispersion)
  if (object$family$family %in% c("poisson", "binomial")) return(1)
  if (object$df.residual > 0) object$pearson / object$df.residual else NaN
}

#' @export
vcov.glm_blocks <- function(object, complete = TRUE, dispersion = NULL, ...) {
  covariance <- unscaled_covariance(object$solution, names(object$coefficients)) *
    glm_dispersion(object, dispersion)
  if (complete) covariance else covariance[!is.na(object$coefficients), !is.na(object$coefficients), drop = FALSE]
}

#' @export
family.glm_blocks <- function(object, ...) object$family

# logLik.glm()'s, whose count of rows is its frame's, those of weight zero
# among them (where nobs() leaves them out).
#' @export
logLik.glm_blocks <- function(object, ...) {
  p <- object$rank
  if (object$family$family %in% c("gaussian", "Gamma", "inverse.gaussian")) p <- p + 1
  structure(p - object$aic / 2, nobs = frame_row_count(object), df = p, class = "logLik")
}

#' @export
print.glm_blocks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_call(x$call, "  ")
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2, quote = FALSE)
  cat("\nDegrees of Freedom:", x$df.null, "Total (i.e. Null); ", x$df.residual, "Residual\n")
  cat("Null Deviance:\t   ", format(signif(x$null.deviance, digits)),
      "\nResidual Deviance:", format(signif(x$deviance, digits)), "\tAIC:", format(signif(x$aic, digits)))
  cat("\n")
  invisible(x)
}

#' @export
summary.glm_blocks <- function(object, dispersion = NULL, correlation = FALSE, symbolic.cor = FALSE, ...) {
  estimated <- is.null(dispersion) && !object$family$family %in% c("poisson", "binomial")
  if (estimated && object$df.residual > 0 && object$zero_weights) {
    warning("observations with zero weight not used for calculating dispersion", call. = FALSE)
  }
  dispersion <- glm_dispersion(object, dispersion)
  solution <- object$solution
  kept <- solution$pivot[seq_len(object$rank)]
  unscaled <- unscaled_covariance(solution, names(object$coefficients))[kept, kept, drop = FALSE]
  estimate <- object$coefficients[kept]
  se <- sqrt(diag(unscaled) * dispersion)
  value <- estimate / se
  table <- if (!estimated) {
    cbind(Estimate = estimate, "Std. Error" = se, "z value" = value, "Pr(>|z|)" = 2 * stats::pnorm(-abs(value)))
  } else if (object$df.residual > 0) {
    cbind(Estimate = estimate, "Std. Error" = se, "t value" = value,
          "Pr(>|t|)" = 2 * stats::pt(-abs(value), object$df.residual))
  } else {
    cbind(Estimate = estimate, "Std. Error" = NaN, "t value" = NaN, "Pr(>|t|)" = NaN)
  }
  structure(class = "summary.glm_blocks", list(
    call = object$call, family = object$family, coefficients = table, dispersion = dispersion,
    deviance = object$deviance, null.deviance = object$null.deviance, df.residual = object$df.residual,
    df.null = object$df.null, aic = object$aic, iter = object$iter, aliased = is.na(object$coefficients),
    df = as.integer(c(object$rank, object$df.residual, length(object$coefficients))),
    cov.unscaled = unscaled, cov.scaled = unscaled * dispersion,
    correlation = if (correlation) correlation_of(unscaled), symbolic.cor = symbolic.cor))
}

# Wald intervals, as confint.default() gives them: glm()'s profile
# intervals refit the model over its rows for each bound.
#' @export
confint.glm_blocks <- function(object, parm, level = 0.95, ...) interval_of(object, parm, level, stats::qnorm)

#' @export
print.summary.glm_blocks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_summary_head(x, digits, ...)
  cat("\n(Dispersion parameter for ", x$family$family, " family taken to be ", format(x$dispersion), ")\n\n",
      sprintf("%17s: %s  on %d  degrees of freedom\n", c("Null deviance", "Residual deviance"),
              format(signif(c(x$null.deviance, x$deviance), digits + 1L)), c(x$df.null, x$df.residual)),
      "AIC: ", format(signif(x$aic, digits + 1L)), "\n\nNumber of Fisher Scoring iterations: ", x$iter, "\n\n",
      sep = "")
  invisible(x)
}

# predict.glm()'s arguments and results.
#' @export
predict.glm_blocks <- function(object, newdata, type = c("link", "response", "terms"), se.fit = FALSE,
                               dispersion = NULL, terms = NULL, na.action = stats::na.pass, ...) {
  if (missing(newdata) || is.null(newdata)) stop(no_newdata("predict()"))
  type <- match.arg(type)
  if (se.fit && (is.null(dispersion) || dispersion == 0)) dispersion <- glm_dispersion(object)
  design <- new_design(object, newdata, na.action)
  parts <- predict_parts(object, design, if (type == "terms") "terms" else "response", terms, se.fit,
                         if (se.fit) dispersion)
  fit <- parts$fit
  if (!se.fit) return(if (type == "response") object$family$linkinv(fit) else fit)
  se <- sqrt(parts$variance)
  if (type == "response") {
    se <- se * abs(object$family$mu.eta(fit))
    fit <- object$family$linkinv(fit)
  }
  list(fit = fit, se.fit = se, residual.scale = as.vector(sqrt(dispersion)))
}
