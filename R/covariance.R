#' Covariance and correlation of row blocks, on whatever future backend is set
#'
#' `covBlocks()` and `corBlocks()` give what [stats::cov()] and [stats::cor()]
#' give for the matrix whose row blocks `blocks` holds, with the block forms,
#' plans, progress, errors and interrupts of [crossprodBlocks()], and the
#' same bits under every plan and worker count.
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
#' counts are doubles, so that no count overflows.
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
#'   `n - 1`, and the first block's column names as dimnames. With fewer than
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
covBlocks <- function(blocks, block_rows = NULL, use = "everything", scheduling = 1) {
  moments <- block_moments_of(blocks, block_rows, use, scheduling)
  covariance(moments)
}

#' @rdname covBlocks
#' @export
corBlocks <- function(blocks, block_rows = NULL, use = "everything", scheduling = 1) {
  moments <- block_moments_of(blocks, block_rows, use, scheduling)
  cov <- covariance(moments)
  if (moments$n < 2) return(cov)  # all NA, as cor() gives
  sd <- sqrt(diag(cov))
  zero <- !is.na(sd) & sd == 0
  if (any(zero)) warning("the standard deviation is zero", call. = FALSE)
  sd[zero] <- NA
  cor <- cov / outer(sd, sd)
  cor[] <- pmax(-1, pmin(1, cor))
  diag(cor) <- 1  # as cor() has it, even for a column of NA or zero variance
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

block_moments_of <- function(blocks, block_rows, use, scheduling) {
  use <- match_use(use)
  complete <- use %in% c("complete.obs", "na.or.complete")
  moments <- reduce_blocks(blocks, block_rows, if (complete) "cov_complete" else "cov_everything",
                           scheduling)
  moments$use <- use
  moments
}

# The covariance from the merged moments, with cov()'s rules for missing
# values and for too few rows.
covariance <- function(moments) {
  p <- ncol(moments$C)
  if (moments$use == "all.obs" && any(moments$missing)) {
    stop("missing observations in cov/cor", call. = FALSE)
  }
  if (moments$use == "complete.obs" && moments$n == 0 && p > 0) {
    stop("no complete element pairs", call. = FALSE)
  }
  cov <- if (moments$n < 2) matrix(NA_real_, p, p) else moments$C / (moments$n - 1)
  cov[moments$missing, ] <- NA
  cov[, moments$missing] <- NA
  if (!is.null(moments$names)) dimnames(cov) <- list(moments$names, moments$names)
  cov
}

# A block's moments, computed in place by the numeric cores: its row count
# (a double, so that no count overflows), its column means as two doubles
# (shift + mean, the shift near the data, so that differences of means keep
# their digits), its centred cross-product and its column names.
block_moments <- function(A, first, count, complete) {
  moments <- .Call(trelmora_centredMomentsRcpp, A, first, count, complete)
  moments$names <- colnames(A)
  moments
}

# The moments of two sets of rows together, `left` holding the lower block
# indices (whose column names are kept): the pairwise update of means and
# co-moments, the means' difference taken term by term, and the merged mean
# kept as a shift and a remainder (an exact two-sum).
merge_moments <- function(left, right) {
  if (right$n == 0) {
    left$missing <- left$missing | right$missing
    return(left)
  }
  if (left$n == 0) {
    right$names <- left$names
    right$missing <- left$missing | right$missing
    return(right)
  }
  n <- left$n + right$n
  delta <- (right$shift - left$shift) + (right$mean - left$mean)
  step <- left$mean + delta * (right$n / n)
  shift <- left$shift + step
  back <- shift - left$shift
  mean <- (left$shift - (shift - back)) + (step - back)
  list(n = n, shift = shift, mean = mean,
       C = left$C + right$C + (left$n * right$n / n) * tcrossprod(delta),
       missing = left$missing | right$missing, names = left$names)
}
register_reduction("cov_everything",
  leaf = function(A, first, count) block_moments(A, first, count, complete = FALSE),
  combine = merge_moments)
register_reduction("cov_complete",
  leaf = function(A, first, count) block_moments(A, first, count, complete = TRUE),
  combine = merge_moments)
