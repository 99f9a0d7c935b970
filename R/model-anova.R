# Comparisons of fits as stats' anova(), drop1() and extractAIC() make
# them for "lm" and "glm" fits: from what each fit keeps, its factor for a
# linear model, and its deviance and degrees of freedom for nested fits.

#' @include model-methods.R
NULL

# stats' tests of an anova table (its stat.anova()): "Chisq" (or "LRT"),
# "F" and "Cp", on the column of deviances or sums of squares.
anova_tests <- function(table, test, scale, df_scale, n) {
  test <- match.arg(test, c("Rao", "LRT", "Chisq", "F", "Cp"))
  column <- match("Deviance", colnames(table))
  if (is.na(column)) column <- match("Sum of Sq", colnames(table))
  dfs <- table[, "Df"]
  switch(test, Rao = , LRT = , Chisq = {
    values <- table[, column] / scale * sign(dfs)
    values[dfs %in% 0] <- NA
    values[!is.na(values) & values < 0] <- NA
    cbind(table, "Pr(>Chi)" = stats::pchisq(values, abs(dfs), lower.tail = FALSE))
  }, F = {
    f <- (table[, column] / dfs) / scale
    f[dfs %in% 0] <- NA
    f[!is.na(f) & f < 0] <- NA
    cbind(table, F = f, "Pr(>F)" = stats::pf(f, abs(dfs), df_scale, lower.tail = FALSE))
  }, Cp = {
    rss <- if ("RSS" %in% names(table)) "RSS" else "Resid. Dev"
    df <- if ("RSS" %in% names(table)) "Res.Df" else "Resid. Df"
    cbind(table, Cp = table[, rss] + 2 * scale * (n - table[, df]))
  })
}

# The table of nested fits (`objects`, of one class) as anova.lmlist() and
# anova.glmlist() begin it; NULL where fewer than two are left once those of
# another response are set aside.
nested_table <- function(objects, columns) {
  responses <- vapply(objects, function(x) deparse(formula(x)[[2L]]), "")
  same <- responses == responses[1L]
  if (!all(same)) {
    objects <- objects[same]
    warning(gettextf("models with response %s removed because response differs from model 1",
                     sQuote(deparse(responses[!same]))), call. = FALSE)
  }
  rows <- vapply(objects, frame_row_count, 0)
  if (any(rows != rows[1L])) stop("models were not all fitted to the same size of dataset", call. = FALSE)
  if (length(objects) < 2) return(NULL)
  df <- vapply(objects, function(x) as.numeric(x$df.residual), 0)
  deviance <- vapply(objects, function(x) x$deviance, 0)
  table <- data.frame(df, deviance, c(NA, -diff(df)), c(NA, -diff(deviance)))
  dimnames(table) <- list(seq_along(objects), columns)
  formulas <- vapply(objects, function(x) paste(deparse(formula(x)), collapse = "\n"), "")
  list(objects = objects, table = table, df = df, deviance = deviance,
       note = paste0("Model ", format(seq_along(objects)), ": ", formulas, collapse = "\n"))
}

# anova.lm()'s sequential sums of squares: the squared effects, in the
# pivoted basis of the factor, summed by the term each column belongs to.
anova_one_lm <- function(object) {
  ssr <- object$deviance
  if (ssr < 1e-10 * sum(fitted_components(object)^2)) {
    warning("ANOVA F-tests on an essentially perfect fit are unreliable", call. = FALSE)
  }
  dfr <- object$df.residual
  p <- object$rank
  if (p > 0L) {
    effects <- object$solution$effects[seq_len(p)]
    assign <- object$assign[object$solution$pivot][seq_len(p)]
    labels <- c("(Intercept)", attr(object$terms, "term.labels"))[1 + unique(assign)]
    ss <- c(vapply(split(effects^2, assign), sum, 1), ssr)
    df <- c(lengths(split(assign, assign)), dfr)
  } else {
    ss <- ssr
    df <- dfr
    labels <- character()
  }
  ms <- ss / df
  f <- ms / (ssr / dfr)
  table <- data.frame(df, ss, ms, f, stats::pf(f, df, dfr, lower.tail = FALSE))
  table[length(df), 4:5] <- NA
  dimnames(table) <- list(c(labels, "Residuals"), c("Df", "Sum Sq", "Mean Sq", "F value", "Pr(>F)"))
  if (attr(object$terms, "intercept")) table <- table[-1, ]
  structure(table, heading = c("Analysis of Variance Table\n", paste("Response:", deparse(formula(object)[[2L]]))),
            class = c("anova", "data.frame"))
}

#' @export
anova.lm_blocks <- function(object, ..., scale = 0, test = "F") {
  others <- list(...)
  if (length(others) == 0) return(anova_one_lm(object))
  if (!all(vapply(others, inherits, NA, "lm_blocks"))) {
    stop("anova() compares an lmBlocks fit with other lmBlocks fits only", call. = FALSE)
  }
  nested <- nested_table(c(list(object), others), c("Res.Df", "RSS", "Df", "Sum of Sq"))
  if (is.null(nested)) return(anova_one_lm(object))
  table <- nested$table
  if (!is.null(test)) {
    big <- order(nested$df)[1L]
    scale <- if (scale > 0) scale else nested$deviance[big] / nested$df[big]
    table <- anova_tests(table, test, scale, nested$df[big], frame_row_count(nested$objects[[big]]))
  }
  structure(table, heading = c("Analysis of Variance Table\n", nested$note), class = c("anova", "data.frame"))
}

#' @export
anova.glm_blocks <- function(object, ..., dispersion = NULL, test = NULL) {
  others <- list(...)
  named <- if (is.null(names(others))) rep_len(FALSE, length(others)) else names(others) != ""
  if (any(named)) {
    warning("the following arguments to 'anova.glm' are invalid and dropped: ",
            paste(deparse(others[named]), collapse = ", "), call. = FALSE)
  }
  others <- Filter(function(x) inherits(x, "glm_blocks"), others[!named])
  one <- paste("anova() of one glmBlocks fit would refit the model term by term, from its rows, which",
               "the fit does not keep: fit the nested models with glmBlocks() and give them all to anova()")
  if (length(others) == 0) stop(one, call. = FALSE)
  if (identical(test, "Rao")) {
    stop("the Rao score test needs each fit's working residuals, which a blocks fit does not keep", call. = FALSE)
  }
  nested <- nested_table(c(list(object), others), c("Resid. Df", "Resid. Dev", "Df", "Deviance"))
  if (is.null(nested)) stop(one, call. = FALSE)
  table <- nested$table
  if (!is.null(test)) {
    big <- nested$objects[[order(nested$df)[1L]]]
    dispersion <- glm_dispersion(big, dispersion)
    df_dispersion <- if (dispersion == 1) Inf else min(nested$df)
    if (test == "F" && df_dispersion == Inf) {
      family <- big$family$family
      warning(if (family %in% c("binomial", "poisson")) {
        gettextf("using F test with a '%s' family is inappropriate", family)
      } else {
        "using F test with a fixed dispersion is inappropriate"
      }, call. = FALSE)
    }
    table <- anova_tests(table, test, dispersion, df_dispersion, frame_row_count(big))
  }
  structure(table, heading = c("Analysis of Deviance Table\n", nested$note), class = c("anova", "data.frame"))
}

# extractAIC.lm()'s and extractAIC.glm()'s, which count the frame's rows.
#' @export
extractAIC.lm_blocks <- function(fit, scale = 0, k = 2, ...) {
  n <- frame_row_count(fit)
  edf <- n - fit$df.residual
  c(edf, (if (scale > 0) fit$deviance / scale - n else n * log(fit$deviance / n)) + k * edf)
}

#' @export
extractAIC.glm_blocks <- function(fit, scale = 0, k = 2, ...) {
  n <- frame_row_count(fit)
  edf <- n - fit$df.residual
  c(edf, fit$aic + (k - 2) * edf)
}

refit_refused <- function(what, how) {
  stop(sprintf(paste("%s refits the model for each term, from the rows, which a blocks fit does not keep: %s,",
                     "and compare them with anova() or extractAIC()"), what, how), call. = FALSE)
}

#' @export
add1.model_blocks <- function(object, scope, ...) refit_refused("add1()", "fit the larger models")

#' @export
drop1.glm_blocks <- function(object, scope, ...) refit_refused("drop1()", "fit the smaller models with glmBlocks()")

# drop1.lm()'s, without a refit: a model of some of the columns has as its
# factor those columns of the fit's factor, whose QR gives its residual sum
# of squares (the norms and the pivoting are those of the columns' own).
#' @export
drop1.lm_blocks <- function(object, scope, scale = 0, all.cols = TRUE, test = c("none", "Chisq", "F"), k = 2, ...) {
  p <- length(object$coefficients)
  if (object$deviance < 1e-10 * sum(fitted_components(object)^2)) {
    warning("attempting model selection on an essentially perfect fit is nonsense", call. = FALSE)
  }
  labels <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope)) scope <- attr(stats::terms(stats::update.formula(object, scope)), "term.labels")
    if (!all(match(scope, labels, 0L) > 0L)) stop("scope is not a subset of term labels", call. = FALSE)
  }
  n <- frame_row_count(object)
  factor <- object$factor[seq_len(p + 1L), seq_len(p + 1L), drop = FALSE]
  columns <- if (all.cols) seq_len(p) else which(!is.na(object$coefficients))
  dfs <- rss <- numeric(length(scope))
  for (i in seq_along(scope)) {
    kept <- setdiff(columns, which(object$assign == match(scope[i], labels)))
    decomposed <- qr(factor[, kept, drop = FALSE], tol = 1e-7, LAPACK = FALSE)
    dfs[i] <- decomposed$rank
    rss[i] <- sum(qr.qty(decomposed, factor[, p + 1L])[-seq_len(decomposed$rank)]^2)
  }
  dfs <- c(object$rank, dfs)
  rss <- c(object$deviance, rss)
  aic <- if (scale > 0) rss / scale - n + k * dfs else n * log(rss / n) + k * dfs
  dfs <- dfs[1L] - dfs
  dfs[1L] <- NA
  table <- data.frame(Df = dfs, "Sum of Sq" = c(NA, rss[-1L] - rss[1L]), RSS = rss, AIC = aic,
                      row.names = c("<none>", scope), check.names = FALSE)
  if (scale > 0) names(table) <- c("Df", "Sum of Sq", "RSS", "Cp")
  test <- match.arg(test)
  positive <- function(df) replace(df, df <= 0, NA)
  if (test == "Chisq") {
    dev <- if (scale == 0) {
      change <- n * log(rss / n)
      c(NA, change[-1L] - change[1L])
    } else {
      table$"Sum of Sq" / scale
    }
    given <- !is.na(table$Df)
    dev[given] <- stats::pchisq(dev[given], positive(table$Df[given]), lower.tail = FALSE)
    table[, "Pr(>Chi)"] <- dev
  } else if (test == "F") {
    rdf <- object$df.residual
    f <- (table$"Sum of Sq" / table$Df) / (rss[1L] / rdf)
    f[table$Df < 1e-04] <- NA
    probability <- f
    given <- !is.na(f)
    probability[given] <- stats::pf(f[given], positive(table$Df[given]), rdf, lower.tail = FALSE)
    table[, c("F value", "Pr(>F)")] <- list(f, probability)
  }
  structure(table, heading = c("Single term deletions", "\nModel:", deparse(formula(object)),
                               if (scale > 0) paste("\nscale: ", format(scale), "\n")),
            class = c("anova", "data.frame"))
}
