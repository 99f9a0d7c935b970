# A linear model brought up to date with new rows: the fit's factor is
# the whole of what its rows add to the least-squares problem, so the new
# blocks' factor is merged with it and the fit made again from the two,
# with no pass over the rows it was fitted to.

#' @include lm-blocks.R
NULL

#' Add rows to an lmBlocks() fit, or change its model
#'
#' With `newdata`, the fit of `object`'s model to its rows and the new ones:
#' the same coefficients, summary and covariance as [lmBlocks()] on all the
#' rows, from one pass over the new blocks alone. The new rows are read as
#' [lmBlocks()] reads `data`, through the fit's own formula, weights,
#' offset, subset and na.action, with the factors' levels it was fitted
#' with: a level the fit has not seen is refused (refit on all the rows).
#'
#' Without `newdata`, `update()` means what it means for an `"lm"` fit: the
#' call is changed as [stats::update()] changes it (`formula.` and other
#' arguments) and evaluated again, a new pass over the call's data. A fit
#' that has had rows added is refused there, since its call holds only the
#' first ones.
#'
#' @param object An `"lm_blocks"` fit.
#' @param newdata The new rows, in any form [lmBlocks()] takes as `data`: a
#'   data frame held in the session, a list of data frames or a list of
#'   readers. A formula here (as `update(fit, . ~ . - x)` gives it) is taken
#'   as `formula.`.
#' @param block_rows,scheduling For the new rows, as [lmBlocks()] takes them.
#' @param ... Without `newdata`: `formula.`, `evaluate` and the arguments of
#'   the call to change, as [stats::update()] takes them. With `newdata`,
#'   nothing.
#' @return An `"lm_blocks"` fit (or, with `evaluate = FALSE`, the call).
#' @seealso [lmBlocks()], [stats::update()]
#' @export
#' @examples
#' d <- data.frame(x = rnorm(3000), g = sample(c("a", "b"), 3000, TRUE))
#' d$y <- 1 + 2 * d$x + (d$g == "b") + rnorm(3000)
#' fit <- lmBlocks(y ~ x + g, d[1:2000, ])
#' fit <- update(fit, d[2001:3000, ])
#' all.equal(coef(fit), coef(lm(y ~ x + g, d)))
update.lm_blocks <- function(object, newdata, ..., block_rows = NULL, scheduling = 1) {
  if (missing(newdata) || is.character(newdata) || inherits(newdata, "formula")) {
    if (isTRUE(object$updated)) {
      stop(paste("update() of a fit that has had rows added would evaluate its call again, whose data hold",
                 "only the first ones: call lmBlocks() on all the rows"), call. = FALSE)
    }
    call <- match.call()
    names(call)[names(call) == "newdata"] <- "formula."
    call[[1L]] <- quote(stats::update.default)
    return(eval(call, parent.frame()))
  }
  if (...length() > 0) {
    stop("update() with newdata adds rows to the model as it is: change the model in another call",
         call. = FALSE)
  }
  blocks <- new.env(parent = emptyenv())
  on.exit(close_blocks(blocks), add = TRUE)
  recipe <- object$recipe
  prepare_blocks(blocks, newdata, NULL, block_rows, scheduling, form = "frame")
  blocks$packages <- recipe$packages
  # the fit's levels, so that the new blocks' matrices have its columns; the
  # frame refuses a level not among them, naming the factor
  blocks$levels <- object$levels
  added <- tryCatch(model_pass(blocks, "lm_factor", list(recipe = recipe)), trelmora_block_error = function(e) {
    new_level <- inherits(e$parent, "condition") && grepl("has new level", conditionMessage(e$parent), fixed = TRUE)
    if (!new_level) stop(e)
    e$message <- paste0(e$message, ", which the fit has no coefficient for: call lmBlocks() on all the rows")
    stop(e)
  })
  columns <- names(object$coefficients)
  if (!identical(added$columns, columns)) {
    stop(sprintf("the new rows' model matrix has columns %s where the fit has %s",
                 paste(added$columns, collapse = ", "), paste(columns, collapse = ", ")), call. = FALSE)
  }
  fit <- lm_blocks_fit(merge_fit_sums(object, added), recipe, object$levels, object$call)
  fit$updated <- TRUE
  fit
}

# The fit's own sums (those of its rows) merged with the new rows' `added`,
# as two blocks' are.
merge_fit_sums <- function(object, added) {
  own <- list(factor = object$factor, columns = names(object$coefficients), assign = object$assign,
              contrasts = object$contrasts, terms = object$terms, rows = object$nobs,
              log_weights = object$log_weights, weighted = object$weighted, frame_rows = object$frame_rows,
              column_sums = object$column_sums)
  merge_model_sums(own, added[names(own)])
}
