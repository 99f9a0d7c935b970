#' Linear models of row blocks, as lm() fits them
#'
#' `lmBlocks()` fits the linear model that [stats::lm()] fits to the rows of
#' all the blocks of `data` stacked, without ever holding them together:
#' each block's model frame and matrix are made where the block is read (a
#' worker, under a parallel [future::plan()]), reduced there to a small
#' triangular factor, and the factors are merged along the summation tree of
#' [crossprodBlocks()]. Blocks take the plans, scheduling, progress, errors
#' and interrupts of [crossprodBlocks()], and the result is the same bit for
#' bit on every plan (within one build of the numeric cores).
#'
#' @section Algorithm:
#' Each block's `sqrt(w) * [X y]` (less the offset) is reduced by a
#' Householder QR, blocked and in cache-sized panels of rows, to its
#' triangular factor `R`, for which `t(R) %*% R` is that block's
#' cross-product; two blocks' factors are merged by the QR of the two
#' stacked (a tall-skinny QR along the tree). The normal equations are
#' never formed, so the condition number is not squared: the coefficients
#' are as accurate as `lm()`'s own. The rank is found as `lm()` finds it, by
#' LINPACK's limited column pivoting with tolerance `1e-7`, applied to the
#' final factor (whose columns have the model matrix's norms); aliased
#' coefficients are `NA` where `lm()` gives `NA`. The coefficients, the
#' residual sum of squares, `R^2` and the covariance all come from that one
#' factor.
#'
#' A model whose terms are the data's own columns (double columns, and
#' factors or character columns under treatment contrasts, as in `y ~ .`
#' or `y ~ x + g`, without weights, offset or subset) is factored from each
#' block's columns where they lie, with its factors' indicator columns made
#' for the block: no model frame or model matrix is made, and the numbers
#' are the same bits. A block with a missing value, or a column of another
#' kind, takes the model frame's way.
#'
#' @section Factors:
#' A factor's levels, and a character column's (which `lm()` makes a
#' factor), are those `lm()` gives the stacked rows. They are learnt from
#' every block: in a pass of their own before the fit where block 1 is held
#' in the session and has factors, otherwise in the fit's first pass. A
#' factor column keeps its levels' order, joined across blocks as [rbind()]
#' joins them, and its own contrasts. A factor made in the formula
#' ([factor()], [relevel()], [cut()] at given breaks, [interaction()]) is
#' made anew in the session from every block's distinct values of the
#' columns it is made of, so that [factor()] sorts character codes as text
#' and numbers as numbers, as it sorts the stacked rows. Only the levels
#' that some row uses after `na.action` are kept.
#'
#' A term whose value for a row depends on other rows (`I(x - mean(x))`,
#' `cut(x, 3)`, `poly()` but for `raw = TRUE`, `scale()`, `ns()`) is refused, naming it: each
#' block's first rows are framed whole, as two halves, and row by row for the
#' first row of each value of a column that a call takes; a term whose values
#' differ is computed from other rows.
#'
#' @section Warnings:
#' Each distinct warning of a call (a block's, a reader's, the fit's) is
#' given once, when the call ends.
#'
#' @param formula A model formula, as [stats::lm()] takes it, with a
#'   response of one column.
#' @param data The rows: a data frame held in the session (cut into blocks
#'   of `block_rows` rows; a numeric matrix with column names counts as
#'   one), a list of data frames, a list of functions (readers) that each
#'   return one, called where the block is processed, or a store of data
#'   frames that [storeBlocks()] wrote.
#' @param weights,offset As [stats::lm()] takes them: expressions evaluated
#'   in each block (then where the formula was written). For a data frame
#'   held in the session, a vector of the session with a value per row (in
#'   the formula, in `weights` or in `subset`) is cut with the rows, as
#'   `lm()` takes it; the blocks of a list, and readers, hold such values as
#'   columns.
#' @param na.action As [stats::lm()] takes it, applied to each block:
#'   `na.omit` by default (the `na.action` option); `na.fail` makes a
#'   missing value an error naming its block.
#' @param block_rows For a data frame, the rows per block; by default 2^20
#'   values a block (a model makes several copies of its block). Refused for a list.
#' @param subset As [stats::lm()] takes it: a logical expression evaluated
#'   in each block, selecting its rows (row numbers would be a block's).
#' @param contrasts As [stats::lm()] takes it: a list naming, for some of
#'   the factors, the contrasts to use.
#' @param singular.ok As [stats::lm()] takes it: `FALSE` makes an aliased
#'   coefficient an error.
#' @param method,model,x,y,qr As [stats::lm()] takes them, but for what
#'   would keep the rows: `method` "qr" (`glmBlocks()`: "glm.fit"), and
#'   `model`, `x`, `y` and `qr` `FALSE`, since a fit keeps no rows (an error
#'   of class `"trelmora_no_rows_error"` says so).
#' @inheritParams crossprodBlocks
#' @return An object of class `"lm_blocks"`: `coefficients`, `rank`,
#'   `df.residual`, `deviance` (the residual sum of squares), `sigma`,
#'   `nobs`, the `terms`, `xlevels`, `contrasts` and `call`, and the factor
#'   the rest is made from. [coef()], [vcov()], [confint()], [nobs()],
#'   [df.residual()], [deviance()], [logLik()], [AIC()], [formula()],
#'   [summary()] and [predict()] work on it as on an `"lm"` object. No
#'   residuals, fitted values or model frame are kept: they are as long as
#'   the data; [predict()] gives them for any block.
#' @seealso [glmBlocks()], [stats::lm()], [crossprodBlocks()]
#' @include model-recipe.R model-levels.R model-solve.R
#' @export
#' @examples
#' d <- data.frame(x = rnorm(3000), g = sample(c("a", "b", "c"), 3000, TRUE))
#' d$y <- 1 + 2 * d$x + (d$g == "b") + rnorm(3000)
#' fit <- lmBlocks(y ~ x + g, d, block_rows = 1000)
#' all.equal(coef(fit), coef(lm(y ~ x + g, d)))
#' summary(fit)
#'
#' # blocks that the workers read themselves
#' files <- vapply(1:3, function(i) tempfile(fileext = ".rds"), "")
#' for (i in 1:3) saveRDS(d[(i - 1) * 1000 + 1:1000, ], files[i])
#' readers <- lapply(files, function(file) function() readRDS(file))
#' coef(lmBlocks(y ~ x + g, readers))
#' unlink(files)
lmBlocks <- function(formula, data, weights, offset, na.action, block_rows = NULL, scheduling = 1, subset,
                     contrasts = NULL, singular.ok = TRUE, method = "qr", model = FALSE, x = FALSE, y = FALSE,
                     qr = FALSE) {
  call <- match.call()
  check_fit_arguments(method, "qr", model, x, y, qr)
  blocks <- new.env(parent = emptyenv())
  on.exit(close_blocks(blocks), add = TRUE)
  once_per_call({
    recipe <- prepare_call(blocks, formula, data, frame_extras(environment()), if (!missing(na.action)) na.action,
                           block_rows, scheduling, "lmBlocks", contrasts)
    sums <- model_pass(blocks, "lm_factor", list(recipe = recipe))
    fit <- lm_blocks_fit(sums, recipe, blocks$levels, call)
    if (!singular.ok && fit$rank < length(fit$coefficients)) stop("singular fit encountered", call. = FALSE)
    fit
  })
}

# A block's part of the fit: the factor of sqrt(w) * [X, y - offset], and
# the counts and sums that the summary needs, from the block's columns
# where they are its model matrix, else from its model frame.
lm_block_sums <- function(view, params) {
  sums <- lm_columns_sums(view, params)
  if (is.null(sums)) lm_frame_sums(view, params) else sums
}

# A block whose model matrix is made of its own columns (y ~ x1 + x2 + g,
# or y ~ . over double columns and factors with treatment contrasts,
# without weights, offset or subset) is factored from those columns where
# they lie, and from its factors' indicators: no model frame, no model
# matrix, no copy of its rows.  The sums are lm_frame_sums()' bit for bit;
# NULL where the block is to take that way (a column of another kind, a
# value missing, not finite or extreme).
lm_columns_sums <- function(view, params) {
  block <- columns_block(view, params)
  if (is.null(block) || !is.double(block$y)) return(NULL)
  plan <- block$plan
  factor <- .Call(trelmora_columnsFactorRcpp, c(block$columns, list(block$y)), c(block$firsts, view$first),
                  view$count, plan$intercept)
  if (!all(is.finite(factor)) || any(extreme_columns(factor))) return(NULL)
  sums <- attr(factor, "column_sums")[seq_along(plan$columns)]
  attr(factor, "column_sums") <- NULL
  rows <- if (view$count <= .Machine$integer.max) as.integer(view$count) else view$count
  list(factor = factor, columns = plan$columns, assign = plan$assign, contrasts = plan$contrasts,
       terms = plan$terms, rows = rows, log_weights = 0, weighted = FALSE, frame_rows = rows,
       column_sums = stats::setNames(sums, plan$columns), scan = columns_scan(plan, view, params))
}

lm_frame_sums <- function(view, params) {
  frame <- block_frame(view, params$recipe, params$levels)
  scan <- model_scan(frame, params, view)
  if (isTRUE(scan$unlike)) return(scan)
  design <- block_design(frame)
  y <- design$y
  if (is.matrix(y) && ncol(y) > 1) stop("lmBlocks fits one response: the formula's response has columns",
                                        call. = FALSE)
  y <- as.vector(y)
  X <- design$X
  w <- design$weights
  if (!is.null(w) && any(w < 0 | is.na(w))) stop("missing or negative weights not allowed", call. = FALSE)
  if (!all(is.finite(y))) stop("NA/NaN/Inf in 'y'", call. = FALSE)
  if (!is.null(design$offset) && !all(is.finite(design$offset))) stop("NA/NaN/Inf in the offset", call. = FALSE)
  z <- if (is.null(design$offset)) y else y - design$offset
  used <- if (is.null(w)) rep(TRUE, length(y)) else w != 0
  root <- if (!is.null(w)) sqrt(w)
  factor <- if (is.null(design$offset)) design_factor(X, z, root) else
    design_factor_with_offset(X, z, design$offset, root)
  # a value that is not finite in X makes the factor so: no pass over X for it
  if (!all(is.finite(factor))) stop("NA/NaN/Inf in 'x'", call. = FALSE)
  list(factor = factor, columns = colnames(X),
       assign = attr(X, "assign"), contrasts = attr(X, "contrasts"), terms = design$terms,
       rows = sum(used), log_weights = if (is.null(w)) 0 else sum(log(w[used])),
       weighted = !is.null(w), frame_rows = nrow(X), column_sums = colSums(X), scan = scan$scan)
}

register_reduction("lm_factor", leaf = model_leaf(lm_block_sums),
                   combine = combine_model(merge_model_sums))

lm_blocks_fit <- function(sums, recipe, levels, call) {
  if (sums$rows == 0) stop("0 (non-NA) cases", call. = FALSE)
  p <- length(sums$columns)
  solution <- solve_factor(sums$factor[seq_len(p + 1L), seq_len(p + 1L), drop = FALSE], tol = 1e-7)
  # where the fit has an offset: its part of the fitted values, in the
  # factor's basis (see summary.lm_blocks())
  solution$offset <- if (ncol(sums$factor) > p + 1L) sums$factor[, p + 2L]
  names(solution$coefficients) <- sums$columns
  rdf <- sums$rows - solution$rank
  # lm()'s residuals are exactly 0 where there are as many coefficients as
  # rows; the factor's last entry is rounding
  if (rdf == 0) solution$rss <- 0
  terms <- sums$terms
  structure(class = c("lm_blocks", "model_blocks"), list(
    coefficients = solution$coefficients, rank = solution$rank, df.residual = rdf,
    deviance = solution$rss, sigma = sqrt(solution$rss / rdf), nobs = sums$rows,
    log_weights = sums$log_weights, weighted = sums$weighted, frame_rows = sums$frame_rows,
    column_sums = sums$column_sums,
    intercept = attr(terms, "intercept") > 0, solution = solution, terms = terms,
    xlevels = predictor_levels(levels, recipe, terms), contrasts = sums$contrasts,
    assign = sums$assign, offset_call = recipe$offset, call = call, formula = recipe$formula,
    factor = sums$factor, recipe = recipe, levels = levels))
}
