# glm.fit()'s iteratively reweighted least squares over blocks: what a
# block computes in a pass for the current coefficients, and the iteration,
# one pass per step.

#' @include reductions.R model-levels.R model-solve.R
NULL

# What a pass computes for one linear predictor, a task: `eta` says where it
# comes from (beta NULL: the family's start; `via_mu`: through the fitted
# mean, as glm.fit() takes `mustart`), `columns` which of the model
# matrix's columns the fit has, `factor` whether to make the next step's
# factor, `prev` the predictor whose working weights the dispersion takes,
# and `aic` whether to sum the family's aic: NULL not to, TRUE with each
# block's own deviance, or list(deviance, total) to give each block the
# deviance's share of its prior weights in the total.
glm_task <- function(eta, columns = NULL, factor = TRUE, prev = NULL, aic = NULL) {
  list(eta = eta, columns = columns, factor = factor, prev = prev, aic = aic)
}

# The block's response, prior weights and start after the family's
# initialize, which glm.fit() evaluates in its own frame.
initialized <- function(family, y, weights, offset, X) {
  frame <- new.env(parent = asNamespace("stats"))
  frame$y <- y
  frame$weights <- weights
  frame$nobs <- NROW(y)
  frame$offset <- offset
  frame$x <- X
  frame$mustart <- NULL
  frame$etastart <- NULL
  frame$start <- NULL
  frame$family <- family
  frame$intercept <- TRUE
  eval(family$initialize, frame)
  list(y = frame$y, weights = frame$weights, n = if (is.null(frame$n)) rep(1, NROW(frame$y)) else frame$n,
       mustart = frame$mustart)
}

block_eta <- function(source, X, offset, start, family) {
  if (is.null(source$beta)) return(family$linkfun(start$mustart))
  columns <- if (is.null(source$columns)) seq_len(ncol(X)) else source$columns
  beta <- source$beta
  if (length(beta) != length(columns)) {
    stop(gettextf("length of 'start' should equal %d and correspond to initial coefs for %s", length(columns),
                  paste(deparse(colnames(X)[columns]), collapse = ", ")), call. = FALSE)
  }
  beta[is.na(beta)] <- 0
  eta <- offset + drop((if (is.null(source$columns)) X else X[, columns, drop = FALSE]) %*% beta)
  if (isTRUE(source$via_mu)) eta <- family$linkfun(family$linkinv(eta))
  eta
}

# The working response and weights, with glm.fit()'s checks; a row whose
# prior weight or d(mu)/d(eta) is zero, which glm.fit() leaves out, gets
# weight zero (and response zero), which adds nothing to the factor and
# spares a copy of the others.
working <- function(family, eta, mu, y, weights, offset) {
  good <- weights > 0
  variance <- family$variance(mu)
  if (anyNA(variance[good])) stop("NAs in V(mu)", call. = FALSE)
  if (any(variance[good] == 0)) stop("0s in V(mu)", call. = FALSE)
  slope <- family$mu.eta(eta)
  if (anyNA(slope[good])) stop("NAs in d(mu)/d(eta)", call. = FALSE)
  good <- good & slope != 0
  z <- (eta - offset) + (y - mu) / slope
  w <- sqrt((weights * slope^2) / variance)
  if (!all(good)) {
    z[!good] <- 0
    w[!good] <- 0
  }
  list(good = good, z = z, w = w)
}

glm_block <- function(view, params) {
  kept <- with_warnings_kept({
    family <- params$family
    frame <- block_frame(view, params$recipe, params$levels)
    scan <- model_scan(frame, params)
    if (isTRUE(scan$unlike)) return(scan)
    design <- block_design(frame, response = "any")
    X <- design$X
    nobs <- NROW(design$y)
    weights <- if (is.null(design$weights)) rep.int(1, nobs) else design$weights
    if (any(weights < 0)) stop("negative weights not allowed", call. = FALSE)
    offset <- if (is.null(design$offset)) rep.int(0, nobs) else design$offset
    # X is the same on every pass: looked at on the first
    if (isTRUE(params$check) && !all(is.finite(X))) stop("NA/NaN/Inf in 'x'", call. = FALSE)
    start <- initialized(family, design$y, weights, offset, X)
    y <- start$y
    weights <- start$weights
    eps <- 10 * .Machine$double.eps
    tasks <- lapply(params$tasks, function(task) {
      eta <- block_eta(task$eta, X, offset, start, family)
      mu <- family$linkinv(eta)
      valid <- (is.null(family$valideta) || family$valideta(eta)) && (is.null(family$validmu) || family$validmu(mu))
      deviance <- sum(family$dev.resids(y, mu, weights))
      result <- list(deviance = deviance, valid = valid, factor = NULL, informative = 0,
                     flags = c(probabilities = family$family == "binomial" && any(mu > 1 - eps | mu < eps),
                               rates = family$family == "poisson" && any(mu < eps)),
                     pearson = 0, aic = 0, aic_blocks = 0)
      if (task$factor && valid && is.finite(deviance)) {
        step <- working(family, eta, mu, y, weights, offset)
        result$factor <- design_factor(if (is.null(task$columns)) X else X[, task$columns, drop = FALSE],
                                       step$z, step$w)
        result$informative <- sum(step$good)
      }
      if (!is.null(task$prev) && valid) {
        eta_prev <- block_eta(task$prev, X, offset, start, family)
        mu_prev <- family$linkinv(eta_prev)
        slope_prev <- family$mu.eta(eta_prev)
        w2 <- weights * slope_prev^2 / family$variance(mu_prev)
        used <- weights > 0 & slope_prev != 0 & w2 > 0
        result$pearson <- sum((w2 * ((y - mu) / family$mu.eta(eta))^2)[used])
      }
      if (nobs > 0 && !is.null(task$aic)) {
        share <- if (isTRUE(task$aic)) deviance else task$aic$deviance * sum(weights) / task$aic$total
        result$aic <- family$aic(y, start$n, mu, weights, share)
        result$aic_blocks <- 1
      }
      result
    })
    wtdmu <- if (identical(params$wtdmu, "offset")) family$linkinv(offset) else params$wtdmu
    list(tasks = tasks, columns = colnames(X), assign = attr(X, "assign"), contrasts = attr(X, "contrasts"),
         terms = design$terms, nobs = nobs, n_ok = sum(weights != 0), sum_w = sum(weights),
         sum_wy = sum(weights * y), sum_log_w = sum(log(weights)),
         null_deviance = if (!is.null(wtdmu)) sum(family$dev.resids(y, wtdmu, weights)) else 0,
         scan = scan$scan)
  })
  if (isTRUE(kept$value$unlike)) return(kept$value)
  c(kept$value, list(warnings = kept$warnings))
}

register_reduction("glm_pass", leaf = model_leaf(glm_block),
                   combine = combine_model(merge_model_sums))

# glm.fit()'s iteration, one pass per step: from `first` (where the
# linear predictor starts) for the model of `columns`; `coefold` the
# coefficients a step may be halved back to.  Gives the coefficients, the
# solution of the factor they came from, and the last pass's sums.
glm_iterate <- function(pass, family, control, first, columns, coefold, wtdmu, aic = NULL) {
  tol <- min(1e-07, control$epsilon / 1000)
  sums <- pass(list(glm_task(first, columns, aic = aic)), wtdmu(NULL), check = TRUE)
  state <- sums$tasks[[1]]
  if (!state$valid) stop("cannot find valid starting values: please specify some", call. = FALSE)
  devold <- state$deviance
  source <- first
  converged <- boundary <- FALSE
  iter <- 0L
  solution <- NULL
  step <- function(coefficients) {
    next_source <- list(beta = coefficients, columns = columns)
    got <- pass(list(glm_task(next_source, columns, prev = source, aic = aic)), wtdmu(sums))
    list(source = next_source, sums = got, state = got$tasks[[1]])
  }
  for (iter in seq_len(control$maxit)) {
    if (state$informative == 0) {
      warning(gettextf("no observations informative at iteration %d", iter), call. = FALSE)
      break
    }
    solution <- solve_factor(state$factor, tol)
    coefficients <- solution$coefficients
    coefficients[is.na(coefficients)] <- 0
    taken <- step(coefficients)
    halve <- function(ok, says, inner) {
      if (ok(taken$state)) return(FALSE)
      if (is.null(coefold)) {
        stop("no valid set of coefficients has been found: please supply starting values", call. = FALSE)
      }
      warning(says, call. = FALSE)
      ii <- 1
      while (!ok(taken$state)) {
        if (ii > control$maxit) stop(inner, call. = FALSE)
        ii <- ii + 1
        coefficients <<- (coefficients + coefold) / 2
        taken <<- step(coefficients)
      }
      TRUE
    }
    if (halve(function(s) is.finite(s$deviance), "step size truncated due to divergence",
              "inner loop 1; cannot correct step size")) boundary <- TRUE
    if (halve(function(s) s$valid, "step size truncated: out of bounds",
              "inner loop 2; cannot correct step size")) boundary <- TRUE
    sums <- taken$sums
    dev <- taken$state$deviance
    if (control$trace) cat("Deviance = ", dev, " Iterations - ", iter, "\n", sep = "")
    if (abs(dev - devold) / (abs(dev) + 0.1) < control$epsilon) {
      converged <- TRUE
      source <- taken$source
      state <- taken$state
      break
    }
    devold <- dev
    coefold <- coefficients
    source <- taken$source
    state <- taken$state
  }
  list(coefficients = source$beta, solution = solution, sums = sums, state = state, iter = iter,
       converged = converged, boundary = boundary, source = source)
}

glm_blocks_fit <- function(pass, family, control, start, recipe, call) {
  terms <- stats::terms(recipe$formula)
  has_offset <- !is.null(recipe$offset) || !is.null(attr(terms, "offset"))
  intercept <- attr(terms, "intercept") > 0
  # where the null deviance is taken: with an intercept, at the weighted
  # mean of y, which a pass's sums give (the same on every pass)
  wtdmu <- function(sums) if (!intercept) "offset" else if (!is.null(sums)) sums$sum_wy / sums$sum_w
  first <- if (is.null(start)) list(beta = NULL) else list(beta = start)
  uses_deviance <- "dev" %in% all.names(body(family$aic))
  fit <- glm_iterate(pass, family, control, first, NULL, start, wtdmu, aic = if (!uses_deviance) TRUE)
  if (!fit$converged) warning("glm.fit: algorithm did not converge", call. = FALSE)
  if (fit$boundary) warning("glm.fit: algorithm stopped at boundary value", call. = FALSE)
  if (fit$state$flags[["probabilities"]]) {
    warning("glm.fit: fitted probabilities numerically 0 or 1 occurred", call. = FALSE)
  }
  if (fit$state$flags[["rates"]]) warning("glm.fit: fitted rates numerically 0 occurred", call. = FALSE)
  sums <- fit$sums
  if (sums$nobs == 0) stop("0 (non-NA) cases", call. = FALSE)
  solution <- fit$solution
  coefficients <- fit$coefficients
  coefficients[setdiff(seq_along(coefficients), solution$pivot[seq_len(solution$rank)])] <- NA
  names(coefficients) <- sums$columns
  deviance <- fit$state$deviance
  null_deviance <- sums$null_deviance
  if (has_offset && intercept) {
    null_fit <- glm_iterate(pass, family, control, c(fit$source, via_mu = TRUE), 1L, NULL, wtdmu)
    null_deviance <- null_fit$state$deviance
  }
  if (!uses_deviance) {
    aic <- fit$state$aic
  } else if (identical(body(family$aic), body(stats::gaussian()$aic))) {
    # the gaussian family's aic takes the rows only through their number
    # and their weights' logarithms
    aic <- sums$nobs * (log(deviance / sums$nobs * 2 * pi) + 1) + 2 - sums$sum_log_w
  } else {
    # each block's dispersion the fit's: its share of the deviance by weight
    shares <- pass(list(glm_task(fit$source, factor = FALSE, aic = list(deviance = deviance, total = sums$sum_w))),
                   wtdmu(NULL))$tasks[[1]]
    aic <- shares$aic - 2 * (shares$aic_blocks - 1)
  }
  rank <- solution$rank
  structure(class = c("glm_blocks", "model_blocks"), list(
    coefficients = coefficients, rank = rank, family = family, deviance = deviance,
    null.deviance = null_deviance, aic = aic + 2 * rank, df.residual = sums$n_ok - rank,
    df.null = sums$n_ok - as.integer(intercept), iter = fit$iter, converged = fit$converged,
    boundary = fit$boundary, pearson = fit$state$pearson, nobs = sums$n_ok, solution = solution,
    terms = sums$terms, contrasts = sums$contrasts, offset_call = recipe$offset, call = call, formula = recipe$formula,
    zero_weights = sums$n_ok < sums$nobs))
}
