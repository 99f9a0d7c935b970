#' Generalized linear models of row blocks, as glm() fits them
#'
#' `glmBlocks()` fits the model that [stats::glm()] fits to the rows of all
#' the blocks of `data` stacked, by the same iteratively reweighted least
#' squares, one pass over the blocks per iteration. Blocks take the forms of
#' [lmBlocks()] and the plans, scheduling, progress, errors and interrupts of
#' [crossprodBlocks()]; the result is the same bit for bit on every plan.
#'
#' @section Algorithm:
#' In each pass, every block's working response and weights are made where
#' the block is read, from the family object and the current coefficients,
#' and its weighted least-squares problem is reduced to a triangular factor,
#' merged along the summation tree as in [lmBlocks()]; the deviance and the
#' other sums ride in the same pass. The first pass that knows the factors'
#' levels writes each block's model matrix, response, prior weights, offset
#' and starts to a store of the call's own (see [storeBlocks()]; under
#' [tempdir()], or the directory that the option `trelmora.store_dir`
#' names), removed when the call ends; every later pass reads them from
#' there, on a worker or in the session, so that each reader runs once per
#' call and no model frame is made again. A block of a model whose terms
#' are the data's own columns (see the Algorithm of [lmBlocks()]) is read
#' where the data are held instead: the native step (see below) reads its
#' columns where they lie, and the R path has its design copied from them at
#' once, on every pass; both cost less than reading the store. `options(trelmora.store =
#' FALSE)` makes every pass read and frame its blocks anew. The first pass starts as
#' [stats::glm.fit()] starts, block by block: from `etastart`, else `start`,
#' else the family's `initialize` (which a given `mustart` outlives); each later one
#' evaluates the coefficients of the one before, and the iteration stops as
#' [stats::glm.fit()]'s does, when the deviance changes by less than
#' `control$epsilon` relative to it, or after `control$maxit` iterations,
#' with its step halving where the deviance is not finite or the fit leaves
#' the family's range. The rank uses `glm.fit()`'s tolerance,
#' `min(1e-7, epsilon / 1000)`. The covariance is the last iteration's
#' factor's, the dispersion as [stats::summary.glm()] estimates it (1 for
#' the binomial and Poisson families), and the null deviance as `glm()`'s:
#' where there is an offset and an intercept it is fitted too, a few
#' passes more. The AIC is the family's `aic` summed over the blocks; a
#' family whose `aic` needs the deviance (the Gamma and inverse Gaussian
#' ones) takes one pass more for it, each block given its share, so that
#' each block's dispersion is the fit's. Each distinct warning of a call (a
#' block's, such as a non-integer count, or the fit's) is given once.
#'
#' @section Which path a fit takes:
#' A fit takes the native step (`fit$path` is `"native"`) where the family
#' is one that stats makes, unchanged: [stats::binomial()] and
#' [stats::quasibinomial()] with the logit, probit or cloglog link,
#' [stats::poisson()] and [stats::quasipoisson()] with the log, identity or
#' sqrt link, [stats::gaussian()] with the identity or log link,
#' [stats::Gamma()] with the inverse or log link, and
#' [stats::inverse.gaussian()] with its `1/mu^2` link. Each pass then
#' computes a block's linear predictor, means, working weights and
#' response, deviance and factor in one native call, and runs the family's
#' R code only where a fit starts (its `initialize`). Any other family, or
#' one of these whose functions or `initialize` differ from those stats
#' makes for its link, takes the R path (`fit$path` is `"R"`), which calls
#' the family's functions on every pass. Both give `glm()`'s numbers; on the
#' native path the binomial and Poisson fits keep no Pearson statistic,
#' since their dispersion is 1.
#'
#' @inheritParams lmBlocks
#' @param formula A model formula, as [stats::glm()] takes it: a binomial
#'   response may be two columns, `cbind(successes, failures)`.
#' @param family A family object, function or name, as [stats::glm()]
#'   takes it; any with the standard members works, quasi families among
#'   them.
#' @param start Starting coefficients, or `NULL` for the family's own start.
#' @param control A list as [stats::glm.control()] gives: `epsilon`, `maxit`
#'   and `trace`.
#' @param mustart,etastart As [stats::glm()] takes them: expressions
#'   evaluated in each block, the starting means or linear predictors.
#' @param ... Passed to [stats::glm.control()] where `control` is not given,
#'   as [stats::glm()] passes them.
#' @param method,model,x,y As [stats::glm()] takes them, but for what
#'   would keep the rows: `method` "glm.fit", and `model`, `x` and `y`
#'   `FALSE`, since a fit keeps no rows (an error of class
#'   `"trelmora_no_rows_error"` says so).
#' @return An object of class `"glm_blocks"`: `coefficients`, `rank`,
#'   `family`, `deviance`, `null.deviance`, `aic`, `df.residual`, `df.null`,
#'   `iter`, `converged`, `boundary`, `dispersion`, the `terms`, `xlevels`,
#'   `contrasts`, `call` and `path` (`"native"` or `"R"`: see "Which path a
#'   fit takes" below). [coef()], [vcov()], [summary()], [deviance()],
#'   [df.residual()], [nobs()], [logLik()], [AIC()], [formula()] and
#'   [predict()] (`type = "link"` or `"response"`) work on it as on a
#'   `"glm"` object.
#' @seealso [lmBlocks()], [stats::glm()]
#' @include model-recipe.R model-levels.R model-solve.R glm-iterate.R
#' @export
#' @examples
#' d <- data.frame(x = rnorm(3000))
#' d$y <- rbinom(3000, 1, plogis(0.5 + d$x))
#' fit <- glmBlocks(y ~ x, binomial(), d, block_rows = 1000)
#' all.equal(coef(fit), coef(glm(y ~ x, binomial(), d)))
#' summary(fit)
glmBlocks <- function(formula, family = stats::gaussian(), data, weights, offset, start = NULL,
                      control = list(...), na.action, block_rows = NULL, scheduling = 1, subset, contrasts = NULL,
                      mustart, etastart, singular.ok = TRUE, method = "glm.fit", model = FALSE, x = FALSE,
                      y = FALSE, ...) {
  call <- match.call()
  check_fit_arguments(method, "glm.fit", model, x, y)
  family <- as_family(family)
  control <- do.call(stats::glm.control, control)
  blocks <- new.env(parent = emptyenv())
  on.exit(close_blocks(blocks), add = TRUE)
  once_per_call({
    recipe <- prepare_call(blocks, formula, data, frame_extras(environment()), if (!missing(na.action)) na.action,
                           block_rows, scheduling, "glmBlocks", contrasts, again = TRUE)
    # the family as the passes run it: one of the user's may take values
    # from the global environment
    shipped <- family
    for (name in names(family)) {
      if (!is.function(family[[name]])) next
      carried <- carrying_globals(family[[name]])
      shipped[[name]] <- carried$f
      blocks$packages <- union(blocks$packages, carried$packages)
    }
    rows <- NULL
    # the held blocks whose columns a pass found finite: not looked at again
    finite <- integer()
    pass <- function(tasks, wtdmu = NULL, check = FALSE) {
      sums <- model_pass(blocks, "glm_pass", list(recipe = recipe, family = shipped, tasks = tasks, wtdmu = wtdmu,
                                                  check = check, finite_blocks = finite))
      # a reader read again must give the rows it gave
      if (is.null(rows)) rows <<- sums$block_rows else check_rows_as_first(sums$block_rows, rows)
      finite <<- union(finite, sums$finite_blocks)
      sums
    }
    fit <- glm_blocks_fit(pass, family, control, start, recipe, call)
    # the levels are known once the first pass is in
    fit$xlevels <- predictor_levels(blocks$levels, recipe, fit$terms)
    if (!singular.ok && fit$rank < length(fit$coefficients)) stop("singular fit encountered", call. = FALSE)
    fit
  })
}

as_family <- function(family) {
  if (is.character(family)) family <- get(family, mode = "function", envir = parent.frame(2))
  if (is.function(family)) family <- family()
  if (is.null(family$family)) stop("'family' not recognized", call. = FALSE)
  family
}
