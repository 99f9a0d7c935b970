# The native glm step: which families take it, and a block's sums on it.

#' @include glm-iterate.R
#' @useDynLib trelmora trelmora_glmStepRcpp
NULL

# The families and links of the native step, and the codes that
# src/glm_step_kernel.cpp knows them by.
native_glm_families <- list(
  binomial = list(code = 1, links = c("logit", "probit", "cloglog")),
  poisson = list(code = 2, links = c("log", "identity", "sqrt")),
  gaussian = list(code = 3, links = c("identity", "log")),
  Gamma = list(code = 4, links = c("inverse", "log")),
  inverse.gaussian = list(code = 5, links = "1/mu^2"),
  quasibinomial = list(code = 6, links = c("logit", "probit", "cloglog")),
  quasipoisson = list(code = 7, links = c("log", "identity", "sqrt"))
)
native_glm_links <- c(logit = 1, probit = 2, cloglog = 3, log = 4, identity = 5, sqrt = 6, inverse = 7,
                      "1/mu^2" = 8)

# The family's codes where it is one of the native step's, as stats makes
# it: its family and link named so, and its functions and initialize
# those of a fresh stats family of that link.  NULL for any other, or for
# one a user changed, which keeps the R path.
glm_native_family <- function(family) {
  name <- family$family
  link <- family$link
  if (!is.character(name) || length(name) != 1 || !name %in% names(native_glm_families)) return(NULL)
  known <- native_glm_families[[name]]
  if (!is.character(link) || length(link) != 1 || !link %in% known$links) return(NULL)
  fresh <- get(name, envir = asNamespace("stats"), mode = "function")(link = link)
  same <- function(a, b) {
    if (is.function(a) != is.function(b)) return(FALSE)
    if (is.function(a)) {
      return(identical(deparse(body(a)), deparse(body(b))) && identical(deparse(formals(a)), deparse(formals(b))))
    }
    identical(deparse(a), deparse(b))
  }
  for (member in c("linkfun", "linkinv", "mu.eta", "variance", "dev.resids", "valideta", "validmu", "aic",
                   "initialize")) {
    if (!same(family[[member]], fresh[[member]])) return(NULL)
  }
  list(family = known$code, link = native_glm_links[[link]], name = name)
}

# A linear predictor that R makes, from the family's initialize: where a
# fit starts, and where the null deviance's fit starts.
made_in_r <- function(source) isTRUE(source$initial) || isTRUE(source$via_mu)

# Whether a pass's native step needs nothing of a block's model matrix in
# R, so that it may read the block's columns where they lie: no predictor
# made in R from coefficients (a start given, the null deviance's fit), as
# glm_native_block() makes them (a previous one only where the family's
# dispersion is not 1 and its Pearson sum is made here).
glm_step_reads_columns <- function(params) {
  native <- params$tasks[[1]]$native
  from_x <- function(source) made_in_r(source) && (isTRUE(source$via_mu) || !is.null(source$beta))
  !is.null(native) && all(vapply(params$tasks, function(task) {
    !from_x(task$eta) && !isTRUE(task$init$via_mu) &&
      (native$family %in% c(1, 2) || !isTRUE(task$prev_in_r) || !from_x(task$prev))
  }, NA))
}

# The response as the kernel takes it: doubles, a binomial's factor as
# its initialize makes it, two columns kept as a matrix.
native_response <- function(y) {
  if (is.factor(y)) return(as.double(y != levels(y)[1L]))
  if (NCOL(y) == 2) {
    storage.mode(y) <- "double"
    return(y)
  }
  as.double(y)
}

# One call of the kernel for one linear predictor.
glm_step <- function(X, y, weights, offset, eta, source, prev_eta, prev, factor_columns, settings) {
  plain <- function(source) {
    beta <- source$beta
    beta[is.na(beta)] <- 0
    as.double(beta)
  }
  columns_of <- function(source) if (!is.null(source$columns)) as.double(source$columns)
  .Call(trelmora_glmStepRcpp, X, y, weights, offset, eta, if (is.null(eta)) columns_of(source),
        if (is.null(eta)) plain(source), prev_eta, if (!is.null(prev) && is.null(prev_eta)) columns_of(prev),
        if (!is.null(prev) && is.null(prev_eta)) plain(prev), factor_columns, settings)
}

# glm_step() again where its factor has a column beyond what a Householder
# QR keeps (see extreme_columns()): X's extreme columns taken near 1 by a
# power of two, and their coefficients by its inverse, which leaves every
# linear predictor the same bits; the factor's columns are then scaled
# back.  `got`, the step as first made, where X has no such column.
glm_step_scaled <- function(X, y, weights, offset, eta, source, prev_eta, prev, factor_columns, settings, got) {
  # X is finite (the first pass refuses it otherwise)
  extreme <- which(extreme_columns(X))
  if (length(extreme) == 0) return(got)
  powers <- numeric(ncol(X))
  powers[extreme] <- column_powers(X[, extreme, drop = FALSE])
  for (j in extreme) X[, j] <- X[, j] * 2^-powers[j]
  scaled <- function(source) {
    if (is.null(source$beta)) return(source)
    columns <- if (is.null(source$columns)) seq_len(ncol(X)) else source$columns
    source$beta <- source$beta * 2^powers[columns]
    source
  }
  got <- glm_step(X, y, weights, offset, eta, scaled(source), prev_eta, if (!is.null(prev)) scaled(prev),
                  factor_columns, settings)
  columns <- if (is.null(factor_columns)) seq_len(ncol(X)) else factor_columns
  got$factor <- scaled_back(got$factor, seq_along(columns), powers[columns])
  got
}

# glm_block_sums() on the native path: the family's R code runs only where
# a pass must start from its initialize (the first of a fit, whose checks
# and warnings it gives), and for a Poisson AIC of counts that are not
# whole, whose warnings are dpois()'s.
glm_native_block <- function(design, params, native, intercept) {
  family <- params$family
  X <- design$X
  # what the kernel reads: the matrix, or the columns it is made of
  read <- if (is.null(X)) design$columns else X
  nobs <- NROW(design$y)
  weights <- if (!is.null(design$weights)) as.double(design$weights)
  offset <- if (!is.null(design$offset)) as.double(design$offset)
  y <- native_response(design$y)
  offset_r <- function() if (is.null(offset)) rep.int(0, nobs) else offset
  weights_r <- function() if (is.null(weights)) rep.int(1, nobs) else weights
  if (isTRUE(params$check)) {
    if (!is.null(weights) && any(weights < 0)) stop("negative weights not allowed", call. = FALSE)
    # (a design left in its columns is finite)
    if (!is.null(X) && !all(is.finite(X))) stop("NA/NaN/Inf in 'x'", call. = FALSE)
  }
  start_of <- starts_of(family, design, weights_r(), offset_r(), intercept)
  if (isTRUE(params$check)) start_of(params$tasks[[1]]$init)
  first <- params$tasks[[1]]
  null_mode <- if (!isFALSE(first$null)) if (!intercept) 2 else if (!is.null(params$wtdmu)) 1 else 0 else 0
  counted <- NULL
  tasks <- lapply(seq_along(params$tasks), function(i) {
    task <- params$tasks[[i]]
    eta <- if (made_in_r(task$eta)) block_eta(task$eta, X, offset_r(), start_of(task$init), family)
    prev <- task$prev
    prev_eta <- NULL
    # the binomial's and Poisson's dispersion is 1: no Pearson sum
    if (native$family %in% c(1, 2)) prev <- NULL
    if (!is.null(prev) && made_in_r(prev)) {
      # where a fit started: the Pearson sum that needs it is left to a pass
      # of its own, only where the fit ends there
      if (isTRUE(task$prev_in_r)) prev_eta <- block_eta(prev, X, offset_r(), start_of(task$init), family) else
        prev <- NULL
    }
    aic <- !is.null(task$aic) && native$family %in% c(1, 2)
    settings <- c(native$family, native$link, task$factor, aic, if (i == 1) null_mode else 0,
                  if (null_mode == 1) params$wtdmu else 0, isTRUE(params$check))
    factor_columns <- if (!is.null(task$columns)) as.double(task$columns)
    got <- glm_step(read, y, weights, offset, eta, task$eta, prev_eta, prev, factor_columns, settings)
    if (!is.null(got$factor) && any(extreme_columns(got$factor))) {
      got <- glm_step_scaled(design_matrix(design), y, weights, offset, eta, task$eta, prev_eta, prev,
                             factor_columns, settings, got)
    }
    if (i == 1) counted <<- got
    # as the family's R functions warn
    if (got$nan_produced) warning("NaNs produced", call. = FALSE)
    if (got$aic_in_r) {
      mu <- family$linkinv(if (is.null(eta)) linear_predictor(task$eta, design_matrix(design), offset_r()) else eta)
      got$aic <- family$aic(y, rep.int(1, nobs), mu, weights_r(), got$deviance)
    }
    glm_task_sums(deviance = got$deviance, valid = got$valid, factor = got$factor, informative = got$informative,
                  flags = c(probabilities = got$probabilities, rates = got$rates),
                  pearson = if (is.null(task$prev)) 0 else got$pearson, aic_constant = got$aic_constant,
                  aic = if (aic) got$aic else if (!is.null(task$aic)) NA_real_ else 0,
                  aic_blocks = if (!is.null(task$aic)) 1 else 0,
                  aic_sums = c(sum_w_log_y = got$sum_w_log_y, sum_w_log_mu = got$sum_w_log_mu,
                               sum_w_y_over_mu = got$sum_w_y_over_mu))
  })
  list(tasks = tasks, n_ok = counted$n_ok, sum_w = counted$sum_w, sum_wy = counted$sum_wy,
       sum_log_w = counted$sum_log_w, null_deviance = if (null_mode == 0) NA_real_ else counted$null_deviance)
}

# The AIC from the last pass's sums where the family's aic needs the fit's
# deviance: the Gamma's log density summed in closed form over its sums,
# the inverse Gaussian's as its aic writes it.
glm_native_aic <- function(native, state, sums, deviance) {
  sw <- sums$sum_w
  s <- state$aic_sums
  if (native$name == "Gamma") {
    disp <- deviance / sw
    shape <- 1 / disp
    loglik <- -lgamma(shape) * sw - shape * log(disp) * sw - shape * s[["sum_w_log_mu"]] +
      (shape - 1) * s[["sum_w_log_y"]] - s[["sum_w_y_over_mu"]] / disp
    return(-2 * loglik + 2)
  }
  sw * (1 + log(deviance / sw * 2 * pi)) + 3 * s[["sum_w_log_y"]] + 2
}
