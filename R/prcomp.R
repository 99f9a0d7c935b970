#' Principal components of row blocks, without forming the covariance
#'
#' The top `k` principal components of the matrix whose row blocks `x`
#' holds, by a randomized block Krylov iteration with a Rayleigh-Ritz step
#' on the whole Krylov space of the covariance operator: the `p x p` covariance is never formed, so
#' data too wide for it (and data in files, read where the workers run) can
#' be decomposed. Blocks take every form, plan and scheduling of
#' [crossprodBlocks()], and after [set.seed()] the result is identical bit
#' for bit on every plan (within one build of the numeric cores).
#'
#' @section Algorithm:
#' One pass over the blocks takes the column means (and, for `scale. =
#' TRUE`, the standard deviations), merged as [covBlocks()] merges them.
#' Unless the scales are to be measured there, the same pass takes the
#' start block's image too: each block's `t(P) %*% (P %*% Q)` about its own
#' means, merged about the means of the rows merged, as the sums of squares
#' are. Each further pass is one reduction along the summation tree of
#' `W = sum_i t(P_i) %*% (P_i %*% Q) / (n - 1)`, where `P_i` is block `i`
#' less the centre and over the scale: the centring and scaling are applied
#' to cache-sized panels of the block where it lies, never to copies of it,
#' and the centre is taken as a shift near the data and its remainder, as
#' the covariance's means are, so that large means cost no digits; the
#' products are taken in a power of two near the data's spread, so that
#' very large or very small data neither overflow nor underflow there.
#' The blocks are prepared once for all passes, and a reader draws from the
#' same random-number stream on every pass, so it gives the same block each
#' time. `Q` starts as an orthonormal `p x l` block of standard normal draws
#' (`l = k + oversample`, at most `p`) from a seed drawn from the session's
#' generator, drawn where each block is read (the generator there is left
#' as it was), since the columns may be known only there; each
#' later `Q` is the last `W` made orthogonal to all the blocks before it (a
#' direction already in their span is dropped), so that the blocks span the
#' Krylov space of `Q`, `C Q`, `C^2 Q`, ... (Musco and Musco 2015). The
#' Rayleigh-Ritz step takes the eigen-decomposition of `t(V) %*% C V` for
#' `V` all the blocks so far, whose images `C V` the passes have made:
#' every pass's products count, not the last one's alone. The session keeps
#' at most ten blocks (and 2^23 doubles) of `V` and of `C V`, then restarts
#' from the top Ritz vectors. No state is kept per row between passes, so
#' readers are called once a pass.
#'
#' The data may hold no NA, NaN or Inf, which the first pass refuses by
#' column. Each later pass holds every block to what it was on the first:
#' its rows, its columns and their names, and no NA, NaN or Inf. A reader
#' that gives another block is an error of class `"trelmora_block_error"`
#' naming the block, never other components.
#'
#' @section Accuracy and passes:
#' The iteration stops once every one of the top `k` Ritz pairs `(v, u)` has
#' a residual `||C u - v u||` of at most `tol` times the largest variance.
#' The variances are then within about `tol` of the exact ones relative to
#' the largest, and within `tol^2 / gap` where the spectrum has a gap after
#' them; the directions within `tol / gap` in angle (Halko, Martinsson and
#' Tropp 2011, and the classical bounds for Ritz pairs). A spectrum that
#' decays quickly, or has a gap after `k` components, takes a few passes; on
#' one that decays slowly a Krylov space of `q` blocks does about as well
#' as `q^2` passes of subspace iteration would (Musco and Musco 2015): 6
#' passes, the means' included, for the top 10 of a 20,000 x 3,000 matrix
#' whose spectrum decays as `1/i`, where subspace iteration took 11-12. More
#' oversampling reduces them (5 with `oversample = 20` there), and
#' `max_passes` bounds them, with a warning when it is reached.
#'
#' @inheritParams crossprodBlocks
#' @param k The number of components, from 1 to `min(n, p)`.
#' @param center `TRUE` (the default) to centre the columns on their means,
#'   `FALSE` not to, or a numeric vector of `p` centres, as
#'   [stats::prcomp()] takes it.
#' @param scale. `FALSE` (the default), or `TRUE` to scale the columns to
#'   unit variance (their root mean square where `center = FALSE`), as
#'   [stats::prcomp()] does, or a vector of `p` scales above zero to divide
#'   the columns by; a constant column cannot be scaled.
#' @param tol The bound on the Ritz pairs' residuals, relative to the
#'   largest variance (see Accuracy and passes). The default, 1e-8, gives
#'   variances within 1e-8 of the exact ones (relative to the largest), and
#'   far closer where the spectrum has a gap.
#' @param max_passes The most passes over the data, the first (the means)
#'   included: a whole number of at least 2.
#' @param oversample How many directions beyond `k` the iteration carries
#'   (a whole number). `k`, `tol`, `max_passes`, `oversample`, and the
#'   lengths of `center` and `scale.` where block 1's columns are known, are
#'   checked before any block is read.
#' @return An object of class `"prcomp"` (with `"prcomp_blocks"` before it):
#'   `sdev` (the `k` standard deviations), `rotation` (`p x k`, the
#'   directions), `center` and `scale` as [stats::prcomp()] has them, and
#'   `passes` (the passes made over the data), `converged`, `n` (the rows)
#'   and `total_variance` (the sum of all `p` variances, which `sdev^2` is
#'   a part of). There are no scores: [predict()] gives those of any block,
#'   and [summary()] the importance of the `k` components among themselves.
#' @seealso [covBlocks()], [stats::prcomp()], [crossprodBlocks()]
#' @include reductions.R
#' @export
#' @examples
#' set.seed(1)
#' scores <- matrix(rnorm(4000 * 3), 4000) %*% diag(c(10, 5, 2))
#' A <- scores %*% t(qr.Q(qr(matrix(rnorm(50 * 3), 50)))) + matrix(rnorm(4000 * 50, sd = 0.1), 4000)
#' pc <- prcompBlocks(A, k = 3, block_rows = 1000)
#' rbind(blocks = pc$sdev, prcomp = prcomp(A)$sdev[1:3])
#' summary(pc)
#' head(predict(pc, A[1:5, ]))
prcompBlocks <- function(x, k, center = TRUE, scale. = FALSE, block_rows = NULL, tol = 1e-8,
                         max_passes = 50, oversample = 10, scheduling = 1) {
  check_whole(k, "k", 1)
  check_whole(max_passes, "max_passes", 2)
  check_whole(oversample, "oversample", 0)
  if (!is.numeric(tol) || length(tol) != 1 || is.na(tol) || tol < 0) {
    stop("tol must be a single number of at least 0", call. = FALSE)
  }
  check_centre_or_scale(center, "center")
  check_centre_or_scale(scale., "scale.")
  blocks <- new.env(parent = emptyenv())
  on.exit(close_blocks(blocks), add = TRUE)
  prepare_blocks(blocks, x, NULL, block_rows, scheduling, again = TRUE, passes = 5, exact = FALSE)
  # what can be checked before a pass, where block 1's shape is known
  if (!is.null(blocks$source$signature)) check_shape(k, center, scale., blocks$source$signature$cols, NULL)
  # The start block is drawn where each block is read, from a seed drawn
  # here, since its height (the columns) may be known only there; unless the
  # scales are to be measured, its image rides on the means' pass.
  seed <- sample.int(.Machine$integer.max, 1L)
  start <- list(seed = seed, width = k + oversample, scale = if (is.numeric(scale.)) as.double(scale.))
  moments <- run_pass(blocks, "column_moments",
                      params = list(unit = 1, start = if (!isTRUE(scale.)) start))
  n <- moments$n
  p <- length(moments$mean)
  check_finite(moments)
  # what every later pass holds each block to: a reader that gives another
  # block then is an error naming it, never other components
  first <- list(columns = p, names = moments[["names"]], rows = moments$rows)
  # data whose squares would overflow or underflow are taken again in a unit
  # of their own, a power of two near their spread (exact both ways)
  spread <- max(0, moments$largest[is.finite(moments$largest)])
  data_unit <- 1
  if (spread > 0 && abs(log2(spread)) > 100) {
    data_unit <- 2^-round(log2(spread))
    moments <- run_pass(blocks, "column_moments", params = list(unit = data_unit, first = first))
    check_rows_as_first(moments$rows, first$rows)
  }
  check_shape(k, center, scale., p, n)
  # in the data's unit: the centre as a shift near the data and a remainder,
  # as the moments have the means, so that a large mean costs the products
  # no digits
  if (isTRUE(center)) {
    centre <- cbind(moments$shift, moments$mean)
  } else {
    centre <- cbind(if (isFALSE(center)) numeric(p) else as.double(center) * data_unit, 0)
  }
  # the sums of squares about the centre, from those about the mean
  squares <- moments$squares + n * ((moments$shift - centre[, 1]) + (moments$mean - centre[, 2]))^2
  denominator <- max(1, n - 1)  # one row has no spread, as prcomp() says
  scaling <- NULL
  if (isTRUE(scale.)) {
    scaling <- sqrt(squares / denominator)
    if (any(scaling == 0)) stop("cannot rescale a constant/zero column to unit variance", call. = FALSE)
  } else if (is.numeric(scale.)) {
    scaling <- as.double(scale.) * data_unit
  }
  total <- sum(if (is.null(scaling)) squares else squares / scaling^2) / denominator
  # the products are taken in a unit near the spread too, so that neither
  # their squares nor the residuals' overflow or underflow
  unit <- if (is.finite(total) && total > 0) 2^round(log2(sqrt(total / p))) else 1
  # back in the data's own unit (scaled columns have none)
  centre <- centre / data_unit
  if (is.null(scaling)) {
    unit <- unit / data_unit
    total <- total / data_unit^2
  } else {
    scaling <- scaling / data_unit
  }
  scale_of_products <- (if (is.null(scaling)) rep(1, p) else scaling) * unit
  decomposed <- qr(start_draws(seed, p, k + oversample))
  space <- krylov_space(p, ncol(decomposed$qr), qr.Q(decomposed))
  # C V for the first block, where the means' pass made it: t(P) P Z about
  # the means, Z the draws over the scales given, moved to the centre and
  # over the scales and the unit, times R^-1 for V = Z R (in as few copies
  # of p x l as can be: on wide data each is large)
  first_image <- NULL
  if (!is.null(moments$image)) {
    image <- moments$image
    if (!isTRUE(center)) {
      offset <- (moments$shift - centre[, 1]) + (moments$mean - centre[, 2])
      image <- image + n * offset %*% crossprod(offset, moments$draws)
    }
    moments$draws <- moments$image <- NULL
    pivot <- decomposed$pivot
    if (is.unsorted(pivot)) image <- image[, pivot, drop = FALSE]
    first_image <- (image %*% (solve(qr.R(decomposed)) / (unit * denominator))) / scale_of_products
    rm(image)
  }
  decomposed <- NULL
  passes <- 1
  converged <- FALSE
  top <- seq_len(k)
  repeat {
    if (is.null(first_image)) {
      params <- list(center = centre, scale = scale_of_products, Z = space$block, first = first)
      got <- run_pass(blocks, "centred_gram", params = params)
      check_rows_as_first(got$rows, first$rows)
      W <- got$W / denominator
      got <- NULL
      passes <- passes + 1
    } else {
      W <- first_image
      first_image <- NULL
    }
    space$CV <- cbind(space$CV, W)
    ritz <- ritz_pairs(space$V, space$CV, k)
    values <- pmax(ritz$values, 0)
    vectors <- ritz$vectors
    residuals <- ritz$residuals
    largest <- max(ritz$values[1], .Machine$double.xmin)
    if (all(residuals <= tol * largest)) {
      converged <- TRUE
      break
    }
    krylov_extend(space, W)
    if (!space$grows) {
      converged <- TRUE
      break
    }
    if (passes >= max_passes) {
      warning(sprintf(paste("prcompBlocks() stopped at max_passes = %d: the largest residual is %.2g",
                            "of the largest variance, above tol = %.2g"),
                      as.integer(max_passes), max(residuals) / largest, tol), call. = FALSE)
      break
    }
  }
  # each direction's sign fixed by its largest entry, made positive, so that
  # builds of the numeric cores that differ in the last bits agree on it
  largest_entry <- vectors[cbind(max.col(abs(t(vectors)), ties.method = "first"), top)]
  vectors <- sweep(vectors, 2, ifelse(largest_entry < 0, -1, 1), `*`)
  names <- moments[["names"]]
  dimnames(vectors) <- list(names, paste0("PC", top))
  structure(class = c("prcomp_blocks", "prcomp"), list(
    sdev = sqrt(values) * unit, rotation = vectors,
    center = if (isFALSE(center)) FALSE else stats::setNames(centre[, 1] + centre[, 2], names),
    scale = if (is.null(scaling)) FALSE else stats::setNames(scaling, names),
    x = NULL, passes = passes, converged = converged, n = n, total_variance = total))
}

# The start block's p x min(p, width) standard normal draws from `seed`,
# the same wherever they are drawn; the caller's generator is left as it
# was.
start_draws <- function(seed, p, width) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) state <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    RNGkind(kinds[1], kinds[2], kinds[3])
    if (had) assign(".Random.seed", state, envir = globalenv()) else rm(".Random.seed", envir = globalenv())
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  width <- min(p, width)
  matrix(stats::rnorm(p * width), p, width)
}

# The block Krylov space of the covariance operator C that the passes
# build (Musco and Musco 2015): an orthonormal basis V (p x m) of the
# blocks Q, C Q, C^2 Q, ..., and C V, one block a pass, so that the
# Rayleigh-Ritz step is taken on the whole space and every pass's products
# count, not the last block's alone.  Each new block is the last pass's
# image orthogonalised twice against the basis; directions already in it
# are dropped (the space is then invariant, and its Ritz pairs exact).
# Where the basis would outgrow what the session keeps (ten blocks, and
# 2^23 doubles of V), it restarts from its top Ritz vectors (half of that,
# and at least a block), whose images under C are known.
krylov_space <- function(p, width, start) {
  space <- new.env(parent = emptyenv())
  space$most <- max(2 * width, min(p, 10 * width, floor(2^23 / p)))
  space$width <- width
  space$V <- start
  space$CV <- matrix(0, p, 0)
  space$block <- start
  space$grows <- TRUE
  space
}

# The Ritz pairs of C on span(V), top k, with their residuals ||C u - v u||;
# CV is C %*% V.
ritz_pairs <- function(V, CV, k) {
  projected <- crossprod(V, CV)
  decomposed <- eigen((projected + t(projected)) / 2, symmetric = TRUE)
  top <- seq_len(k)
  coordinates <- decomposed$vectors[, top, drop = FALSE]
  vectors <- V %*% coordinates
  residuals <- sqrt(colSums((CV %*% coordinates - vectors %*% diag(decomposed$values[top], k))^2))
  list(values = decomposed$values[top], vectors = vectors, residuals = residuals, coordinates = coordinates)
}

# An orthonormal basis of the span of M's columns, those that pivoting
# finds dependent on the others (to 1e-10) left out.
independent_columns <- function(M) {
  decomposed <- qr(M, tol = 1e-10)
  qr.Q(decomposed)[, seq_len(decomposed$rank), drop = FALSE]
}

# The next block from W = C %*% space$block (which CV already holds).
krylov_extend <- function(space, W) {
  V <- space$V
  fresh <- W - V %*% crossprod(V, W)
  fresh <- fresh - V %*% crossprod(V, fresh)
  kept <- sqrt(colSums(fresh^2)) > 1e-10 * max(sqrt(colSums(W^2)), .Machine$double.xmin)
  space$grows <- any(kept) && ncol(V) < nrow(V)
  if (!space$grows) return(invisible(space))
  # the fresh columns' own span: some may lie in that of the others
  block <- independent_columns(fresh[, kept, drop = FALSE])
  block <- independent_columns(block - V %*% crossprod(V, block))
  space$grows <- ncol(block) > 0
  if (!space$grows) return(invisible(space))
  if (ncol(V) + ncol(block) > space$most) {
    # the new block is orthogonal to all of V, so to the restarted part too
    restart <- ritz_pairs(V, space$CV, min(max(space$width, space$most %/% 2), ncol(V)))$coordinates
    V <- V %*% restart
    space$CV <- space$CV %*% restart
  }
  space$V <- cbind(V, block)
  space$block <- block
  invisible(space)
}

check_whole <- function(number, name, least) {
  if (!is.numeric(number) || length(number) != 1 || is.na(number) || number < least ||
      number != round(number) || is.infinite(number)) {
    stop(sprintf("%s must be a whole number of at least %d", name, least), call. = FALSE)
  }
}

# `center` and `scale.` as prcomp() takes them: TRUE, FALSE or a vector of
# one number per column (scales above zero).
check_centre_or_scale <- function(value, name) {
  if (isTRUE(value) || isFALSE(value)) return(invisible())
  ok <- is.numeric(value) && !anyNA(value) && all(is.finite(value)) && (name == "center" || all(value > 0))
  if (!ok) stop_centre_or_scale(name)
}

stop_centre_or_scale <- function(name) {
  stop(sprintf("%s must be TRUE, FALSE or a vector with one %s per column", name,
               if (name == "center") "centre" else "scale above zero"), call. = FALSE)
}

# k and the vectors' lengths against p columns (and n rows, once known).
check_shape <- function(k, center, scale., p, n) {
  if (is.numeric(center) && length(center) != p) stop_centre_or_scale("center")
  if (is.numeric(scale.) && length(scale.) != p) stop_centre_or_scale("scale.")
  most <- if (is.null(n)) p else min(n, p)
  if (k > most) {
    stop(sprintf("k must be a whole number from 1 to %.0f (the %s there are)", most,
                 if (is.null(n)) "columns" else "rows and columns"), call. = FALSE)
  }
}

# The first pass's refusals: no NA or NaN, no infinite value.
check_finite <- function(moments) {
  refuse <- function(columns, what) {
    many <- sum(columns) > 1
    stop(sprintf("prcompBlocks() takes no %s: column%s %s hold%s %s", what[1], if (many) "s" else "",
                 paste(which(columns), collapse = ", "), if (many) "" else "s", what[2]), call. = FALSE)
  }
  if (any(moments$missing)) refuse(moments$missing, c("missing values", "NA or NaN"))
  if (any(moments$infinite)) refuse(moments$infinite, c("infinite values", "Inf or -Inf"))
}

# A later pass's blocks against the first's (`first`, made in the session
# from the first pass): their columns and names where each block is read;
# their rows in the session, from the rows each block's value carries in
# block order.
check_columns <- function(A, first) {
  if (ncol(A) != first$columns) {
    stop(sprintf("it has %d columns; on the first pass it had %d", ncol(A), first$columns), call. = FALSE)
  }
  if (!identical(colnames(A), first$names)) {
    stop("its column names are not those it had on the first pass", call. = FALSE)
  }
}


# A block whose sums are not finite, on a later pass: an error where it
# holds a value that is not (the first pass's held none), looked for only
# then; sums of finite values too large for their unit are left as they are.
check_finite_block <- function(x) {
  if (!all(is.finite(x$A[x$first + seq_len(x$count), , drop = FALSE]))) {
    stop("it holds NA, NaN or Inf; on the first pass it held none", call. = FALSE)
  }
}

# A block's column means (shift + mean), sums of squares about them and
# largest distances from the shift, all in params$unit, its rows, and
# which columns hold an infinite value (looked for only where the moments
# are not finite); with params$start, also the image t(P) P Z of the start
# block's draws Z (over the scales given), P being the block less its own
# means, merged about the means of the rows merged as the sums of squares
# are.  With params$first, the first pass's blocks, the block is held to
# them.
register_reduction("column_moments",
  leaf = function(x, y, params) {
    if (!is.null(params$first)) check_columns(x$A, params$first)
    moments <- .Call(trelmora_columnMomentsRcpp, x$A, x$first, x$count, params$unit)
    moments["names"] <- list(colnames(x$A))
    moments$rows <- x$count
    unusable <- !moments$missing & !(is.finite(moments$shift) & is.finite(moments$largest))
    moments$infinite <- logical(length(unusable))
    if (!is.null(params$first) && (any(unusable) || any(moments$missing))) check_finite_block(x)
    if (any(unusable)) {
      rows <- x$first + seq_len(x$count)
      for (j in which(unusable)) moments$infinite[j] <- any(is.infinite(x$A[rows, j]))
    }
    start <- params$start
    if (!is.null(start)) {
      draws <- start_draws(start$seed, ncol(x$A), start$width)
      if (!is.null(start$scale)) draws <- draws / start$scale
      moments$image <- .Call(trelmora_centredGramRcpp, x$A, x$first, x$count,
                             cbind(moments$shift, moments$mean), NULL, draws)
      moments$draws <- draws
    }
    moments
  },
  combine = function(left, right) {
    if (right$n == 0 || left$n == 0) {
      kept <- if (right$n == 0) left else right
      kept$missing <- left$missing | right$missing
      kept$infinite <- left$infinite | right$infinite
      kept["names"] <- list(left[["names"]])
      kept$rows <- c(left$rows, right$rows)
      return(kept)
    }
    n <- left$n + right$n
    means <- merge_means(left$shift, left$mean, right$shift, right$mean, right$n / n)
    merged <- list(n = n, shift = means$shift, mean = means$mean,
                   squares = left$squares + right$squares + (left$n * right$n / n) * means$delta^2,
                   largest = pmax(left$largest, right$largest), missing = left$missing | right$missing,
                   infinite = left$infinite | right$infinite, names = left[["names"]],
                   rows = c(left$rows, right$rows))
    if (!is.null(left$image)) {
      merged$image <- left$image + right$image +
        (left$n * right$n / n) * means$delta %*% crossprod(means$delta, left$draws)
      merged$draws <- left$draws
    }
    merged
  })

# t(P) %*% (P %*% Z) of a block P, centred and scaled as params say, and
# its rows, the block held to the first pass's (params$first).
register_reduction("centred_gram",
  leaf = function(x, y, params) {
    if (!is.null(params$first)) check_columns(x$A, params$first)
    W <- .Call(trelmora_centredGramRcpp, x$A, x$first, x$count, params$center, params$scale, params$Z)
    # a value that is not finite makes its row of P Z so in every column,
    # and so every entry of W: the first column tells
    if (!is.null(params$first) && !is.finite(sum(W[, 1]))) check_finite_block(x)
    list(W = W, rows = x$count)
  },
  combine = function(left, right) list(W = left$W + right$W, rows = c(left$rows, right$rows)))
