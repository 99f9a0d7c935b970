#' Covariance and correlation of row blocks, on whatever future backend is set
#'
#' `covBlocks()` and `corBlocks()` give what [stats::cov()] and [stats::cor()]
#' give for the matrix whose row blocks `x` holds (and, with `y`, what
#' `cov(x, y)` and `cor(x, y)` give for the two stacked), with the block
#' forms, plans, progress, errors and interrupts of [crossprodBlocks()], and
#' the same bits under every plan and worker count.
#'
#' Each block contributes its number of rows, its column means and the
#' cross-product of its centred rows, computed in native code on the block
#' where it lies (a block of a matrix held in the session is read in place;
#' nothing block-sized is copied): the rows are taken in panels of a few
#' megabytes, shifted by the first panel's column means, centred in cache
#' and added by one rank update each. The blocks' moments are merged along
#' the summation tree of [crossprodBlocks()] by the pairwise update of means
#' and co-moments (Chan, Golub and LeVeque):
#' `C = Ca + Cb + (na * nb / n) * d %o% d`, with `d` the difference of the
#' two means, each mean kept as two doubles so that `d` keeps its digits
#' however large the means are. Unlike `(t(A) %*% A - n * m %o% m) / (n - 1)`,
#' which loses every digit when the means are large against the spread, the
#' result stays within a small multiple of [stats::cov()]'s own rounding
#' error: measured on columns of mean 1e8 and standard deviation 0.5, of
#' mean 1.7e9 and standard deviation 10, and of mean 1e12 and standard
#' deviation 1e-3, for 1 to 100 blocks, against the exact covariance. Row
#' counts are doubles, so that no count overflows. With `y`, each block's
#' rows of `x` and of `y` are centred alike and their cross co-moments
#' merged in the same way.
#'
#' The principal components' variances of data that never sat in one call:
#' `getEigenValuesRcpp(covBlocks(blocks))`.
#'
#' @inheritParams crossprodBlocks
#' @include reductions.R
#' @param use As [stats::cov()] has it, and matched as it matches it (so
#'   abbreviations work): `"everything"` (the default): a missing value
#'   makes the entries of its column NA; `"all.obs"`: a missing value is an
#'   error; `"complete.obs"`: rows with any missing value are dropped, block
#'   by block, and an error when none is left; `"na.or.complete"`: the same,
#'   but NA when none is left. `"pairwise.complete.obs"` is refused: its
#'   counts differ from entry to entry, which the merge does not keep.
#' @return The `n x n` covariance (or correlation) matrix, with denominator
#'   `n - 1`, and the first block's column names as dimnames; with `y`, the
#'   `ncol(x) x ncol(y)` one, with x's and y's first blocks' column names. With fewer than
#'   2 rows it is all NA, as [stats::cov()] and [stats::cor()] give it.
#'   `corBlocks()` gives NA, with a warning, for a column
#'   whose standard deviation is zero.
#' @seealso [crossprodBlocks()], [stats::cov()], [getEigenValuesRcpp()]
#' @export
#' @examples
#' A <- matrix(rnorm(3000 * 5, mean = 1e8), 3000)
#' all.equal(covBlocks(A, block_rows = 1000), cov(A))
#' all.equal(corBlocks(A, block_rows = 1000), cor(A))
#'
#' # principal components of data given as blocks
#' blocks <- lapply(1:3, function(i) A[(i - 1) * 1000 + 1:1000, ])
#' rev(getEigenValuesRcpp(covBlocks(blocks)))
#'
#' # two sources cut alike: a matrix beside its list of blocks
#' B <- matrix(rnorm(3000 * 2), 3000)
#' all.equal(covBlocks(blocks, B), cov(A, B))
covBlocks <- function(x, y = NULL, block_rows = NULL, use = "everything", scheduling = 1) {
  covariance(block_moments_of(x, y, block_rows, use, scheduling))
}

#' @rdname covBlocks
#' @export
corBlocks <- function(x, y = NULL, block_rows = NULL, use = "everything", scheduling = 1) {
  moments <- block_moments_of(x, y, block_rows, use, scheduling)
  cov <- covariance(moments)
  if (moments$n < 2) return(cov)  # all NA, as cor() gives
  # each column's sum of squares about its mean: C's diagonal for one source
  squares_x <- if (is.null(y)) diag(moments$C) else moments$squares
  squares_y <- if (is.null(y)) squares_x else moments$squares_y
  zero <- function(squares) !is.na(squares) & squares == 0
  if (any(zero(squares_x)) || any(zero(squares_y))) warning("the standard deviation is zero", call. = FALSE)
  deviation <- function(squares) ifelse(zero(squares), NA, sqrt(squares / (moments$n - 1)))
  sd_x <- deviation(squares_x)
  sd_y <- deviation(squares_y)
  cor <- cov / outer(sd_x, sd_y)
  cor[] <- pmax(-1, pmin(1, cor))
  if (is.null(y)) diag(cor) <- 1  # as cor() has it, even for a column of NA or zero variance
  cor
}

# `use` matched as cov() matches it.
match_use <- function(use) {
  methods <- c("all.obs", "complete.obs", "pairwise.complete.obs", "everything", "na.or.complete")
  matched <- if (is.character(use) && length(use) == 1) pmatch(use, methods) else NA
  if (is.na(matched)) stop("invalid 'use' argument", call. = FALSE)
  if (methods[matched] == "pairwise.complete.obs") {
    stop("use = \"pairwise.complete.obs\" is not supported: pairwise counts would need a merge of their own",
         call. = FALSE)
  }
  methods[matched]
}

block_moments_of <- function(x, y, block_rows, use, scheduling) {
  use <- match_use(use)
  complete <- use %in% c("complete.obs", "na.or.complete")
  name <- paste0(if (is.null(y)) "cov_" else "cov_pair_", if (complete) "complete" else "everything")
  moments <- reduce_blocks(x, block_rows, name, scheduling, y = y)
  moments$use <- use
  moments
}

# The covariance from the merged moments, with cov()'s rules for missing
# values and for too few rows; of x with itself, or of x with y.
covariance <- function(moments) {
  pair <- !is.null(moments$shift_y)
  rows <- nrow(moments$C)
  cols <- ncol(moments$C)
  missing_y <- if (pair) moments$missing_y else moments$missing
  if (moments$use == "all.obs" && moments$n == 0) stop("'x' is empty", call. = FALSE)
  if (moments$use == "all.obs" && (any(moments$missing) || any(missing_y))) {
    stop("missing observations in cov/cor", call. = FALSE)
  }
  if (moments$use == "complete.obs" && moments$n == 0 && rows > 0 && cols > 0) {
    stop("no complete element pairs", call. = FALSE)
  }
  cov <- if (moments$n < 2) matrix(NA_real_, rows, cols) else moments$C / (moments$n - 1)
  cov[moments$missing, ] <- NA
  cov[, missing_y] <- NA
  names_y <- if (pair) moments[["names_y"]] else moments[["names"]]
  if (!is.null(moments[["names"]]) || !is.null(names_y)) dimnames(cov) <- list(moments[["names"]], names_y)
  cov
}

# A block's moments, computed in place by the numeric cores: its row count
# (a double, so that no count overflows), its column means as two doubles
# (shift + mean, the shift near the data, so that differences of means keep
# their digits), its centred cross-product and its column names.
block_moments <- function(x, complete) {
  moments <- .Call(trelmora_centredMomentsRcpp, x$A, x$first, x$count, complete)
  moments["names"] <- list(colnames(x$A))
  moments
}

# Two means, each kept as a shift and a remainder, merged: their difference
# taken term by term, and the merged mean as a shift and a remainder again
# (an exact two-sum), `share` being the right-hand rows' share of all.
merge_means <- function(left_shift, left_mean, right_shift, right_mean, share) {
  delta <- (right_shift - left_shift) + (right_mean - left_mean)
  step <- left_mean + delta * share
  shift <- left_shift + step
  back <- shift - left_shift
  list(shift = shift, mean = (left_shift - (shift - back)) + (step - back), delta = delta)
}

# The moments of two sets of rows together, `left` holding the lower block
# indices (whose column names are kept): the pairwise update of means and
# co-moments, of one source's columns with themselves or of x's with y's.
merge_moments <- function(left, right) {
  flags <- c("missing", "missing_y")
  if (right$n == 0 || left$n == 0) {
    kept <- if (right$n == 0) left else right
    for (flag in intersect(flags, names(left))) kept[[flag]] <- left[[flag]] | right[[flag]]
    kept["names"] <- list(left[["names"]])
    kept["names_y"] <- list(left[["names_y"]])
    return(kept)
  }
  n <- left$n + right$n
  weight <- left$n * right$n / n
  x <- merge_means(left$shift, left$mean, right$shift, right$mean, right$n / n)
  merged <- left
  merged$n <- n
  merged$shift <- x$shift
  merged$mean <- x$mean
  merged$missing <- left$missing | right$missing
  if (is.null(left$shift_y)) {
    merged$C <- left$C + right$C + weight * tcrossprod(x$delta)
    return(merged)
  }
  y <- merge_means(left$shift_y, left$mean_y, right$shift_y, right$mean_y, right$n / n)
  merged$shift_y <- y$shift
  merged$mean_y <- y$mean
  merged$missing_y <- left$missing_y | right$missing_y
  merged$squares <- left$squares + right$squares + weight * x$delta^2
  merged$squares_y <- left$squares_y + right$squares_y + weight * y$delta^2
  merged$C <- left$C + right$C + weight * tcrossprod(x$delta, y$delta)
  merged
}

register_reduction("cov_everything",
  leaf = function(x, y, params) block_moments(x, complete = FALSE),
  combine = merge_moments)
register_reduction("cov_complete",
  leaf = function(x, y, params) block_moments(x, complete = TRUE),
  combine = merge_moments)

# x's and y's blocks together.
block_pair_moments <- function(x, y, complete) {
  moments <- .Call(trelmora_centredCrossMomentsRcpp, x$A, x$first, y$A, y$first, x$count, complete)
  moments["names"] <- list(colnames(x$A))
  moments["names_y"] <- list(colnames(y$A))
  moments
}
register_reduction("cov_pair_everything",
  leaf = function(x, y, params) block_pair_moments(x, y, complete = FALSE),
  combine = merge_moments)
register_reduction("cov_pair_complete",
  leaf = function(x, y, params) block_pair_moments(x, y, complete = TRUE),
  combine = merge_moments)
