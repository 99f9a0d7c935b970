# The methods of the two fit classes, "lm_blocks" and "glm_blocks", as
# stats' methods for "lm" and "glm" give them, and what they share.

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

# The model's frame and matrix for new data, as predict.lm() makes them.
new_design <- function(object, newdata) {
  terms <- stats::delete.response(object$terms)
  frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  X <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
  offset <- rep(0, nrow(X))
  for (i in attr(terms, "offset")) offset <- offset + eval(attr(terms, "variables")[[i + 1L]], newdata)
  if (!is.null(object$offset_call)) {
    offset <- offset + eval(object$offset_call, newdata, environment(object$terms))
  }
  list(X = X, offset = offset)
}

# The linear predictor of new data and, with `se`, its standard errors
# (unscaled: times the scale's square root).
new_prediction <- function(object, newdata, se = FALSE) {
  design <- new_design(object, newdata)
  kept <- object$solution$pivot[seq_len(object$rank)]
  if (object$rank < length(object$coefficients)) warning("prediction from a rank-deficient fit may be misleading")
  X <- design$X[, kept, drop = FALSE]
  fit <- drop(X %*% object$coefficients[kept]) + design$offset
  names(fit) <- rownames(design$X)
  if (!se) return(list(fit = fit))
  inverse <- backsolve(object$solution$triangle, diag(object$rank))
  se <- sqrt(rowSums((X %*% inverse)^2))
  # named as predict.lm() names them: not where the fit has one column
  names(se) <- if (ncol(X) > 1) names(fit)
  list(fit = fit, se = se)
}

#' @export
coef.lm_blocks <- function(object, ...) object$coefficients

#' @export
vcov.lm_blocks <- function(object, ...) {
  unscaled_covariance(object$solution, names(object$coefficients)) * object$sigma^2
}

#' @export
nobs.lm_blocks <- function(object, ...) object$nobs

#' @export
df.residual.lm_blocks <- function(object, ...) object$df.residual

#' @export
deviance.lm_blocks <- function(object, ...) object$deviance

#' @export
formula.lm_blocks <- function(x, ...) stats::formula(x$terms)

#' @export
logLik.lm_blocks <- function(object, REML = FALSE, ...) {
  if (REML) stop("REML is not available for lmBlocks fits", call. = FALSE)
  n <- object$nobs
  value <- 0.5 * (object$log_weights - n * (log(2 * pi) + 1 - log(n) + log(object$deviance)))
  structure(value, nall = n, nobs = n, df = object$rank + 1, class = "logLik")
}

#' @export
confint.lm_blocks <- function(object, parm, level = 0.95, ...) {
  estimates <- object$coefficients
  if (missing(parm)) parm <- names(estimates) else if (is.numeric(parm)) parm <- names(estimates)[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  percent <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  se <- sqrt(diag(vcov(object)))[parm]
  interval <- estimates[parm] + se %o% stats::qt(a, object$df.residual)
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

# The summary's R^2 and F statistic as summary.lm() has them, from the
# effects: with an intercept (the factor's first column, which pivoting
# never moves), the explained sum of squares about the weighted mean is
# that of the effects after the first.  Where this R's summary.lm() counts
# an offset in the fitted values, the offset's own components are added in
# the same basis.
#' @export
summary.lm_blocks <- function(object, ...) {
  solution <- object$solution
  rank <- object$rank
  rdf <- object$df.residual
  resvar <- object$deviance / rdf
  df_int <- if (object$intercept) 1L else 0L
  explained <- solution$effects[seq_len(rank)]
  if (!is.null(solution$offset) && summary_counts_offset()) {
    p <- length(object$coefficients)
    offset <- solution$offset
    fitted <- qr.qty(solution$qr, offset[seq_len(p)])
    fitted[seq_len(rank)] <- fitted[seq_len(rank)] + explained
    explained <- c(fitted, offset[-seq_len(p)])
  }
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
  class(result) <- "summary.lm_blocks"
  result
}

#' @export
print.summary.lm_blocks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_summary_head(x, digits, ...)
  cat("\nResidual standard error:", format(signif(x$sigma, digits)), "on", x$df[2L], "degrees of freedom\n")
  if (!is.null(x$fstatistic)) {
    f <- x$fstatistic
    cat("Multiple R-squared: ", formatC(x$r.squared, digits = digits), ",\tAdjusted R-squared: ",
        formatC(x$adj.r.squared, digits = digits), "\nF-statistic:", formatC(f[1L], digits = digits), "on",
        f[2L], "and", f[3L], "DF,  p-value:",
        format.pval(stats::pf(f[1L], f[2L], f[3L], lower.tail = FALSE), digits = digits), "\n")
  }
  cat("\n")
  invisible(x)
}

# Whether summary.lm() takes R^2 of the fitted values with the offset in
# them (as R 4.2 does) or less it.
summary_counts_offset <- function() !any(grepl("offset", deparse(stats::summary.lm), fixed = TRUE))

#' @export
predict.lm_blocks <- function(object, newdata, se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                              level = 0.95, ...) {
  if (missing(newdata)) stop("newdata is needed: no rows are kept with the fit", call. = FALSE)
  interval <- match.arg(interval)
  predicted <- new_prediction(object, newdata, se = se.fit || interval != "none")
  fit <- predicted$fit
  if (interval != "none") {
    if (interval == "prediction" && object$weighted) {
      warning("Assuming constant prediction variance even though model fit is weighted")
    }
    t <- stats::qt((1 - level) / 2, object$df.residual)
    spread <- (predicted$se * object$sigma)^2 + if (interval == "prediction") object$sigma^2 else 0
    fit <- cbind(fit = fit, lwr = fit + t * sqrt(spread), upr = fit - t * sqrt(spread))
  }
  if (!se.fit) return(fit)
  list(fit = fit, se.fit = predicted$se * object$sigma, df = object$df.residual, residual.scale = object$sigma)
}

# summary.glm()'s dispersion: 1 for the binomial and Poisson families,
# otherwise Pearson's statistic over the residual degrees of freedom.
glm_dispersion <- function(object) {
  if (object$family$family %in% c("poisson", "binomial")) return(1)
  if (object$df.residual > 0) object$pearson / object$df.residual else NaN
}

#' @export
coef.glm_blocks <- function(object, ...) object$coefficients

#' @export
vcov.glm_blocks <- function(object, ...) {
  unscaled_covariance(object$solution, names(object$coefficients)) * glm_dispersion(object)
}

#' @export
nobs.glm_blocks <- function(object, ...) object$nobs

#' @export
df.residual.glm_blocks <- function(object, ...) object$df.residual

#' @export
deviance.glm_blocks <- function(object, ...) object$deviance

#' @export
family.glm_blocks <- function(object, ...) object$family

#' @export
formula.glm_blocks <- function(x, ...) stats::formula(x$terms)

#' @export
logLik.glm_blocks <- function(object, ...) {
  p <- object$rank
  if (object$family$family %in% c("gaussian", "Gamma", "inverse.gaussian")) p <- p + 1
  structure(p - object$aic / 2, nobs = object$nobs, df = p, class = "logLik")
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
summary.glm_blocks <- function(object, ...) {
  dispersion <- glm_dispersion(object)
  estimated <- !object$family$family %in% c("poisson", "binomial")
  if (estimated && object$zero_weights) {
    warning("observations with zero weight not used for calculating dispersion", call. = FALSE)
  }
  solution <- object$solution
  kept <- solution$pivot[seq_len(object$rank)]
  unscaled <- unscaled_covariance(solution, names(object$coefficients))[kept, kept, drop = FALSE]
  estimate <- object$coefficients[kept]
  se <- sqrt(diag(unscaled) * dispersion)
  value <- estimate / se
  table <- if (estimated) {
    cbind(Estimate = estimate, "Std. Error" = se, "t value" = value,
          "Pr(>|t|)" = 2 * stats::pt(-abs(value), object$df.residual))
  } else {
    cbind(Estimate = estimate, "Std. Error" = se, "z value" = value, "Pr(>|z|)" = 2 * stats::pnorm(-abs(value)))
  }
  structure(class = "summary.glm_blocks", list(
    call = object$call, family = object$family, coefficients = table, dispersion = dispersion,
    deviance = object$deviance, null.deviance = object$null.deviance, df.residual = object$df.residual,
    df.null = object$df.null, aic = object$aic, iter = object$iter, aliased = is.na(object$coefficients),
    cov.unscaled = unscaled, cov.scaled = unscaled * dispersion))
}

#' @export
print.summary.glm_blocks <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_summary_head(x, digits, ...)
  cat("\n(Dispersion parameter for ", x$family$family, " family taken to be ", format(x$dispersion), ")\n\n",
      sprintf("%14s: %s  on %d  degrees of freedom\n", c("Null deviance", "Residual deviance"),
              format(signif(c(x$null.deviance, x$deviance), digits + 1L)), c(x$df.null, x$df.residual)),
      "AIC: ", format(signif(x$aic, digits + 1L)), "\n\nNumber of Fisher Scoring iterations: ", x$iter, "\n\n",
      sep = "")
  invisible(x)
}

#' @export
predict.glm_blocks <- function(object, newdata, type = c("link", "response"), se.fit = FALSE, ...) {
  if (missing(newdata)) stop("newdata is needed: no rows are kept with the fit", call. = FALSE)
  type <- match.arg(type)
  predicted <- new_prediction(object, newdata, se = se.fit)
  fit <- predicted$fit
  if (type == "response") fit <- object$family$linkinv(fit)
  if (!se.fit) return(fit)
  scale <- sqrt(glm_dispersion(object))
  se <- predicted$se * scale
  if (type == "response") se <- se * abs(object$family$mu.eta(predicted$fit))
  list(fit = fit, se.fit = se, residual.scale = scale)
}
