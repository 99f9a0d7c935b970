# glm.fit()'s iteratively reweighted least squares over blocks: what a
# block computes in a pass for the current coefficients, and the iteration,
# one pass per step.

#' @include reductions.R model-levels.R model-solve.R
NULL

# What a pass computes for one linear predictor, a task: `eta` says where it
# comes from (see block_eta()), `columns` which of the model matrix's
# columns the fit has, `factor` whether to make the next step's factor,
# `prev` the predictor whose working weights the dispersion takes, `aic`
# whether to sum the family's aic: NULL not to, TRUE with each block's own
# deviance, or list(deviance, total) to give each block the deviance's
# share of its prior weights in the total; and `init`, where the fit the
# task belongs to started, which says how the family's initialize is run.
# `native`: the family's codes where the pass takes the native step (see
# glm_native_family()); `null`, in a pass's first task, whether to sum the
# null deviance, which a fit needs once; `prev_in_r`, whether a Pearson sum
# whose previous predictor came from the family's initialize is made on the
# native path (else it is left NA, for a pass of its own).
glm_task <- function(eta, init, columns = NULL, factor = TRUE, prev = NULL, aic = NULL, native = NULL,
                     null = TRUE, prev_in_r = FALSE) {
  list(eta = eta, columns = columns, factor = factor, prev = prev, aic = aic, init = init, native = native,
       null = null, prev_in_r = prev_in_r)
}

# The block's response, prior weights and start after the family's
# initialize, evaluated as glm.fit() evaluates it, in a frame like its own:
# for a fit from `init` = list(beta = start, initial = TRUE), with the
# block's mustart and etastart and the call's start; for the fit of the
# null deviance (`init$via_mu`), with the means of `init`'s coefficients as
# mustart.  A mustart given is kept across initialize, as glm.fit() keeps
# it.
initialized <- function(family, design, weights, offset, init, intercept) {
  X <- design$X
  if (isTRUE(init$via_mu)) {
    mustart <- family$linkinv(linear_predictor(init, X, offset))
    etastart <- start <- NULL
  } else {
    mustart <- design$mustart
    etastart <- design$etastart
    start <- init$beta
  }
  # (a native family's initialize, the only one to see a design left in
  # its columns, reads nothing of x)
  nvars <- length(design_about(design)$names)
  frame <- new.env(parent = asNamespace("stats"))
  frame$x <- X
  frame$y <- design$y
  frame$weights <- weights
  frame$nobs <- NROW(design$y)
  frame$nvars <- nvars
  frame$EMPTY <- nvars == 0
  frame$offset <- offset
  frame$mustart <- mustart
  frame$etastart <- etastart
  frame$start <- start
  frame$family <- family
  frame$intercept <- intercept
  eval(family$initialize, frame)
  list(y = frame$y, weights = frame$weights, n = if (is.null(frame$n)) rep(1, NROW(frame$y)) else frame$n,
       mustart = if (is.null(mustart)) frame$mustart else mustart, etastart = etastart)
}

# initialized() for each fit that a pass's tasks belong to (as a rule
# one), run once per fit and block.
starts_of <- function(family, design, weights, offset, intercept) {
  inits <- list()
  starts <- list()
  function(init) {
    for (i in seq_along(inits)) if (identical(inits[[i]], init)) return(starts[[i]])
    inits[[length(inits) + 1L]] <<- init
    starts[[length(starts) + 1L]] <<- initialized(family, design, weights, offset, init, intercept)
    starts[[length(starts)]]
  }
}

# The linear predictor of `source`'s coefficients, which are for `columns`
# (NULL: all of X's).
linear_predictor <- function(source, X, offset) {
  columns <- if (is.null(source$columns)) seq_len(ncol(X)) else source$columns
  beta <- source$beta
  if (length(beta) != length(columns)) {
    stop(gettextf("length of 'start' should equal %d and correspond to initial coefs for %s", length(columns),
                  paste(deparse(colnames(X)[columns]), collapse = ", ")), call. = FALSE)
  }
  beta[is.na(beta)] <- 0
  offset + drop((if (is.null(source$columns)) X else X[, columns, drop = FALSE]) %*% beta)
}

# The linear predictor that `source` names: where a fit starts (`initial`),
# as glm.fit() starts, from etastart, else from the coefficients `beta`
# (start), else from the link of mustart; where the null deviance's fit
# starts (`via_mu`), from the link of the fitted means; otherwise that of
# the coefficients.  `start`: initialized()'s.
block_eta <- function(source, X, offset, start, family) {
  if (isTRUE(source$initial)) {
    if (!is.null(start$etastart)) return(start$etastart)
    if (is.null(source$beta)) return(family$linkfun(start$mustart))
  }
  eta <- linear_predictor(source, X, offset)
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

# A block's warnings reach the call's own collector (see once_per_call()),
# from a worker through its future.
glm_block <- function(view, params) {
  if (!is.null(view$design)) return(c(glm_block_sums(view$design, params), list(designs_kept = TRUE)))
  # the native step reads a held block's columns where they lie, on every
  # pass but those that need its matrix in R
  kept <- isTRUE(view$read) && !is.null(params$design_dir)
  block <- columns_block(view, params)
  design <- columns_design(view, params, matrix = !glm_step_reads_columns(params),
                           sums = isTRUE(params$check), block = block)
  if (!is.null(design)) {
    # a reader's block is kept, for its reader to run once; the session's
    # own columns (or the call's store's) are read again on every pass,
    # faster than the store would give the design back
    kept <- kept && keep_design(params$design_dir, view$index, design)
    scan <- columns_scan(block$plan, view, params)
    return(c(glm_block_sums(design, params), list(scan = scan, designs_kept = kept,
                                                  finite_blocks = if (isTRUE(design$finite)) view$index)))
  }
  frame <- block_frame(view, params$recipe, params$levels)
  scan <- model_scan(frame, params, view)
  if (isTRUE(scan$unlike)) return(scan)
  design <- block_design(frame, response = "any")
  kept <- !is.null(params$design_dir) && keep_design(params$design_dir, view$index, design)
  c(glm_block_sums(design, params), list(scan = scan$scan, designs_kept = kept))
}

# A block's sums for each of the pass's tasks.  A block without rows (a
# reader's empty block, or one whose every row is missing) adds nothing,
# and is not shown to the family, whose functions need not take no rows.
glm_block_sums <- function(design, params) {
  family <- params$family
  X <- design$X
  nobs <- NROW(design$y)
  intercept <- attr(design$terms, "intercept") > 0
  # the column sums are the same on every pass: summed on the first
  columns <- design_about(design, sums = isTRUE(params$check))
  about <- list(columns = columns$names, assign = columns$assign, contrasts = columns$contrasts,
                terms = design$terms, nobs = nobs, block_rows = nobs,
                column_sums = if (isTRUE(params$check)) columns$column_sums else 0)
  design_of <- function(task) if (is.null(task$columns)) X else X[, task$columns, drop = FALSE]
  if (nobs == 0) {
    tasks <- lapply(params$tasks, function(task) {
      glm_task_sums(factor = if (task$factor) design_factor(design_of(task), numeric()))
    })
    return(c(about, list(tasks = tasks, n_ok = 0, sum_w = 0, sum_wy = 0, sum_log_w = 0, null_deviance = 0)))
  }
  native <- params$tasks[[1]]$native
  if (!is.null(native)) return(c(about, glm_native_block(design, params, native, intercept)))
  weights <- if (is.null(design$weights)) rep.int(1, nobs) else design$weights
  if (any(weights < 0)) stop("negative weights not allowed", call. = FALSE)
  offset <- if (is.null(design$offset)) rep.int(0, nobs) else design$offset
  # X is the same on every pass: looked at on the first
  if (isTRUE(params$check) && !all(is.finite(X))) stop("NA/NaN/Inf in 'x'", call. = FALSE)
  start_of <- starts_of(family, design, weights, offset, intercept)
  eps <- 10 * .Machine$double.eps
  tasks <- lapply(params$tasks, function(task) {
    start <- start_of(task$init)
    y <- start$y
    weights <- start$weights
    eta <- block_eta(task$eta, X, offset, start, family)
    mu <- family$linkinv(eta)
    valid <- (is.null(family$valideta) || family$valideta(eta)) && (is.null(family$validmu) || family$validmu(mu))
    deviance <- sum(family$dev.resids(y, mu, weights))
    result <- glm_task_sums(deviance = deviance, valid = valid,
                            flags = c(probabilities = family$family == "binomial" && any(mu > 1 - eps | mu < eps),
                                      rates = family$family == "poisson" && any(mu < eps)))
    if (task$factor && valid && is.finite(deviance)) {
      step <- working(family, eta, mu, y, weights, offset)
      result$factor <- design_factor(design_of(task), step$z, step$w)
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
    if (!is.null(task$aic)) {
      share <- if (isTRUE(task$aic)) deviance else task$aic$deviance * sum(weights) / task$aic$total
      result$aic <- family$aic(y, start$n, mu, weights, share)
      result$aic_blocks <- 1
    }
    result
  })
  # the null deviance's mean: where the model has an intercept the weighted
  # mean of y, which the pass is given once a pass has summed it, else the
  # offset's
  start <- start_of(params$tasks[[1]]$init)
  y <- start$y
  weights <- start$weights
  wtdmu <- if (isFALSE(params$tasks[[1]]$null)) NULL else if (!intercept) family$linkinv(offset) else params$wtdmu
  c(about, list(tasks = tasks, n_ok = sum(weights != 0), sum_w = sum(weights), sum_wy = sum(weights * y),
                sum_log_w = sum(log(weights)),
                null_deviance = if (!is.null(wtdmu)) sum(family$dev.resids(y, wtdmu, weights)) else NA_real_))
}

# One task's sums in one block, as merge_glm_sums() merges them; these
# defaults are a block's without rows.  `aic_sums`: the native path's sums
# that the Gamma's and inverse Gaussian's AIC take (glm_native_aic());
# `aic_constant`, the native path's part of the binomial and Poisson AIC
# that a fit's first pass sums, and which is added to the last pass's aic.
glm_task_sums <- function(deviance = 0, valid = TRUE, factor = NULL, informative = 0,
                          flags = c(probabilities = FALSE, rates = FALSE), pearson = 0, aic = 0, aic_blocks = 0,
                          aic_sums = c(sum_w_log_y = 0, sum_w_log_mu = 0, sum_w_y_over_mu = 0), aic_constant = 0) {
  list(deviance = deviance, valid = valid, factor = factor, informative = informative, flags = flags,
       pearson = pearson, aic = aic, aic_blocks = aic_blocks, aic_sums = aic_sums, aic_constant = aic_constant)
}

# Two blocks' sums of a pass, merged field by field: a step is valid only
# where it is in every block, and has a factor only where every block made
# one; the model's attributes are block 1's.
merge_glm_sums <- function(left, right) {
  merged <- left
  for (name in c("nobs", "column_sums", "n_ok", "sum_w", "sum_wy", "sum_log_w", "null_deviance")) {
    merged[[name]] <- left[[name]] + right[[name]]
  }
  # each block's rows, in the blocks' order, held against the first pass's
  merged$block_rows <- c(left$block_rows, right$block_rows)
  merged$designs_kept <- isTRUE(left$designs_kept) && isTRUE(right$designs_kept)
  merged$finite_blocks <- c(left$finite_blocks, right$finite_blocks)
  merged$tasks <- Map(function(a, b) {
    glm_task_sums(deviance = a$deviance + b$deviance, valid = a$valid && b$valid,
                  factor = if (!is.null(a$factor) && !is.null(b$factor)) stack_factors(a$factor, b$factor),
                  informative = a$informative + b$informative, flags = a$flags | b$flags,
                  pearson = a$pearson + b$pearson, aic = a$aic + b$aic, aic_blocks = a$aic_blocks + b$aic_blocks,
                  aic_sums = a$aic_sums + b$aic_sums, aic_constant = a$aic_constant + b$aic_constant)
  }, left$tasks, right$tasks)
  merged
}

register_reduction("glm_pass", leaf = model_leaf(glm_block), combine = combine_model(merge_glm_sums))

# glm.fit()'s iteration, one pass per step: from `first` (where the
# linear predictor starts, see block_eta()) for the model of `columns`;
# `coefold` the coefficients a step may be halved back to.  Gives the
# coefficients, the solution of the factor they came from, and the last
# pass's sums.  `native`: see glm_task(); `null`, whether the fit sums the
# null deviance, which rides in the first pass that knows its mean.
glm_iterate <- function(pass, family, control, first, columns, coefold, wtdmu, aic = NULL, native = NULL,
                        null = TRUE) {
  tol <- min(1e-07, control$epsilon / 1000)
  sums <- pass(list(glm_task(first, first, columns, aic = aic, native = native, null = null)), wtdmu(NULL),
               check = TRUE)
  if (sums$nobs == 0) stop("0 (non-NA) cases", call. = FALSE)
  null_deviance <- sums$null_deviance
  column_sums <- sums$column_sums
  aic_constant <- sums$tasks[[1]]$aic_constant
  if (is.null(columns) && length(sums$columns) == 0) {
    return(c(glm_empty_model(pass, first, sums, wtdmu, aic, native), list(aic_constant = aic_constant)))
  }
  state <- sums$tasks[[1]]
  if (!state$valid) stop("cannot find valid starting values: please specify some", call. = FALSE)
  devold <- state$deviance
  source <- first
  converged <- boundary <- FALSE
  iter <- 0L
  solution <- NULL
  prev_source <- NULL
  step <- function(coefficients) {
    next_source <- list(beta = coefficients, columns = columns)
    wanted <- null && is.na(null_deviance)
    got <- pass(list(glm_task(next_source, first, columns, prev = source, aic = aic, native = native,
                              null = wanted)), if (wanted) wtdmu(sums))
    if (wanted) null_deviance <<- got$null_deviance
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
    if (control$trace) cat("Deviance = ", taken$state$deviance, " Iterations - ", iter, "\n", sep = "")
    # as glm.fit(): at the boundary only where this iteration's step was halved
    boundary <- FALSE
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
      if (control$trace) cat("Step halved: new deviance = ", taken$state$deviance, "\n", sep = "")
      TRUE
    }
    if (halve(function(s) is.finite(s$deviance), "step size truncated due to divergence",
              "inner loop 1; cannot correct step size")) boundary <- TRUE
    if (halve(function(s) s$valid, "step size truncated: out of bounds",
              "inner loop 2; cannot correct step size")) boundary <- TRUE
    sums <- taken$sums
    dev <- taken$state$deviance
    prev_source <- source
    source <- taken$source
    state <- taken$state
    if (abs(dev - devold) / (abs(dev) + 0.1) < control$epsilon) {
      converged <- TRUE
      break
    }
    devold <- dev
    coefold <- coefficients
  }
  sums$null_deviance <- null_deviance
  sums$column_sums <- column_sums
  if (null && is.na(state$pearson) && !family$family %in% c("binomial", "poisson")) {
    # a fit that ended one step from its start: the Pearson sum at that
    # start, which the native step leaves to the family's initialize
    task <- glm_task(source, first, columns, factor = FALSE, prev = prev_source, native = native, null = FALSE,
                     prev_in_r = TRUE)
    state$pearson <- pass(list(task))$tasks[[1]]$pearson
  }
  list(coefficients = source$beta, solution = solution, sums = sums, state = state, iter = iter,
       converged = converged, boundary = boundary, source = source, aic_constant = aic_constant)
}

# glm.fit()'s model without coefficients: the offset is the linear
# predictor, and there is nothing to iterate.
glm_empty_model <- function(pass, first, sums, wtdmu, aic, native) {
  source <- list(beta = numeric(), columns = NULL)
  column_sums <- sums$column_sums
  sums <- pass(list(glm_task(source, first, prev = source, aic = aic, native = native)), wtdmu(sums))
  sums$column_sums <- column_sums
  state <- sums$tasks[[1]]
  if (!state$valid) stop("invalid linear predictor values in empty model", call. = FALSE)
  list(coefficients = numeric(), solution = solve_factor(matrix(0, 1, 1), 0), sums = sums, state = state,
       iter = 0L, converged = TRUE, boundary = TRUE, source = source, empty = TRUE)
}

# glm.fit()'s warnings about a fit's end, which it does not give for a
# model without coefficients.
glm_fit_warnings <- function(fit) {
  if (isTRUE(fit$empty)) return(invisible())
  if (!fit$converged) warning("glm.fit: algorithm did not converge", call. = FALSE)
  if (fit$boundary) warning("glm.fit: algorithm stopped at boundary value", call. = FALSE)
  if (fit$state$flags[["probabilities"]]) {
    warning("glm.fit: fitted probabilities numerically 0 or 1 occurred", call. = FALSE)
  }
  if (fit$state$flags[["rates"]]) warning("glm.fit: fitted rates numerically 0 occurred", call. = FALSE)
}

glm_blocks_fit <- function(pass, family, control, start, recipe, call) {
  # the null deviance is taken at the weighted mean of y where the model has
  # an intercept, which a pass's sums give (the same on every pass); each
  # block reads that from its own terms, which know what a `.` stands for
  wtdmu <- function(sums) if (!is.null(sums)) sums$sum_wy / sums$sum_w
  first <- list(beta = start, initial = TRUE)
  # as in glm.fit(), a start that etastart overrides is no step to halve back to
  coefold <- if (is.null(recipe$extras$etastart)) start
  native <- glm_native_family(family)
  uses_deviance <- "dev" %in% all.names(body(family$aic))
  fit <- glm_iterate(pass, family, control, first, NULL, coefold, wtdmu, aic = if (!uses_deviance) TRUE,
                     native = native)
  glm_fit_warnings(fit)
  sums <- fit$sums
  terms <- sums$terms
  has_offset <- !is.null(recipe$offset) || !is.null(attr(terms, "offset"))
  intercept <- attr(terms, "intercept") > 0
  solution <- fit$solution
  coefficients <- fit$coefficients
  coefficients[setdiff(seq_along(coefficients), solution$pivot[seq_len(solution$rank)])] <- NA
  names(coefficients) <- sums$columns
  deviance <- fit$state$deviance
  null_deviance <- sums$null_deviance
  if (has_offset && intercept) {
    via_mu <- c(fit$source, via_mu = TRUE)
    null_fit <- glm_iterate(pass, family, control, via_mu, 1L, NULL, wtdmu, native = native, null = FALSE)
    glm_fit_warnings(null_fit)
    if (!null_fit$converged) {
      warning("fitting to calculate the null deviance did not converge -- increase 'maxit'?", call. = FALSE)
    }
    null_deviance <- null_fit$state$deviance
  }
  if (!uses_deviance) {
    aic <- fit$state$aic + fit$aic_constant
  } else if (!is.null(native) && native$name %in% c("Gamma", "inverse.gaussian")) {
    aic <- glm_native_aic(native, fit$state, sums, deviance)
  } else if (identical(body(family$aic), body(stats::gaussian()$aic))) {
    # the gaussian family's aic takes the rows only through their number
    # and their weights' logarithms
    aic <- sums$nobs * (log(deviance / sums$nobs * 2 * pi) + 1) + 2 - sums$sum_log_w
  } else {
    # each block's dispersion the fit's: its share of the deviance by weight
    task <- glm_task(fit$source, first, factor = FALSE, aic = list(deviance = deviance, total = sums$sum_w))
    shares <- pass(list(task), wtdmu(NULL))$tasks[[1]]
    aic <- shares$aic - 2 * (shares$aic_blocks - 1)
  }
  rank <- solution$rank
  # counts as glm() gives them, integers (the native step counts in double)
  n_ok <- if (sums$n_ok <= .Machine$integer.max) as.integer(sums$n_ok) else sums$n_ok
  structure(class = c("glm_blocks", "model_blocks"), list(
    coefficients = coefficients, rank = rank, family = family, deviance = deviance,
    null.deviance = null_deviance, aic = aic + 2 * rank, df.residual = n_ok - rank,
    df.null = n_ok - as.integer(intercept), iter = fit$iter, converged = fit$converged,
    boundary = fit$boundary, pearson = fit$state$pearson, nobs = n_ok, frame_rows = sums$nobs,
    column_sums = sums$column_sums, solution = solution, terms = terms, contrasts = sums$contrasts,
    assign = sums$assign, offset_call = recipe$offset, call = call, formula = recipe$formula,
    zero_weights = sums$n_ok < sums$nobs, path = if (is.null(native)) "R" else "native"))
}
