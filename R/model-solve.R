# The least-squares solve of a model: each block's weighted design reduced
# to its triangular factor, two factors merged, and the coefficients, rank
# and covariance read from the merged one.

# The triangular factor of sqrt(w) * [X z]: the block's whole contribution
# to the least-squares problem.
design_factor <- function(X, z, root_weights = NULL) {
  z <- as.double(z)
  factor <- .Call(trelmora_weightedFactorRcpp, X, z, root_weights)
  extreme <- extreme_columns(factor)
  if (!any(extreme)) return(factor)
  # again with those columns taken near 1 (z, if it is one, as X's last)
  powers <- column_powers(cbind(X, z)[, extreme, drop = FALSE])
  columns <- which(extreme)
  in_x <- columns <= ncol(X)
  for (k in which(in_x)) X[, columns[k]] <- X[, columns[k]] * 2^-powers[k]
  if (any(!in_x)) z <- z * 2^-powers[!in_x]
  scaled_back(.Call(trelmora_weightedFactorRcpp, X, z, root_weights), columns, powers)
}

# The same with the offset as a last column: the factor of [X z] is the
# first ncol(X) + 1 rows and columns, and the last column gives what the
# offset adds to the fitted values.
design_factor_with_offset <- function(X, z, offset, root_weights = NULL) {
  design_factor(cbind(X, z), offset, root_weights)
}

# Two factors merged: each beside its attribute "low" where a merge left
# one (what its entries lost to rounding), which the merged one keeps.
stack_factors <- function(upper, lower) {
  paired <- function(factor) if (is.null(low <- attr(factor, "low"))) factor else cbind(factor, low)
  factor <- .Call(trelmora_stackedFactorRcpp, paired(upper), paired(lower))
  extreme <- extreme_columns(factor)
  if (!any(extreme)) return(factor)
  # again in double, with those columns taken near 1
  attr(upper, "low") <- attr(lower, "low") <- NULL
  columns <- which(extreme)
  powers <- column_powers(rbind(upper, lower)[, columns, drop = FALSE])
  for (k in seq_along(columns)) {
    upper[, columns[k]] <- upper[, columns[k]] * 2^-powers[k]
    lower[, columns[k]] <- lower[, columns[k]] * 2^-powers[k]
  }
  factor <- scaled_back(.Call(trelmora_stackedFactorRcpp, upper, lower), columns, powers)
  attr(factor, "low") <- NULL
  factor
}

# A Householder QR sums each column's squares, which overflow past about
# 1e154 and lose a column's digits below about 1e-154.  The QR is exact
# under a power of two on a column (its column of the factor takes the same
# power), so where the factor has a column that is not finite, or is beyond
# 2^480 or below 2^-480, it is made again with those columns taken near 1.
extreme_columns <- function(factor) {
  largest <- apply(abs(factor), 2L, max)
  !is.finite(largest) | (largest > 2^480) | (largest > 0 & largest < 2^-480)
}

# The power of two of each column's largest entry (0 where it has none
# finite and nonzero).
column_powers <- function(columns) {
  largest <- apply(columns, 2L, function(column) max(abs(range(column[is.finite(column)], 0))))
  ifelse(largest > 0, floor(log2(largest)), 0)
}

scaled_back <- function(factor, columns, powers) {
  for (k in seq_along(columns)) factor[, columns[k]] <- factor[, columns[k]] * 2^powers[k]
  factor
}

# Two blocks' partial sums whose columns agree (see combine_model()),
# field by field: factors stacked, counts and sums added; block 1's
# attributes are kept.
merge_model_sums <- function(left, right) {
  merged <- left
  for (name in setdiff(names(left), c("columns", "assign", "contrasts", "terms"))) {
    a <- left[[name]]
    b <- right[[name]]
    merged[name] <- list(if (is.null(a) || is.null(b)) NULL else if (is.matrix(a)) stack_factors(a, b) else
      if (is.list(a)) merge_model_sums(a, b) else if (is.character(a)) union(a, b) else
        if (is.logical(a)) a | b else a + b)
  }
  merged
}

# The least-squares solution from the merged factor R of sqrt(w) * [X z]:
# the rank by LINPACK's limited pivoting with tolerance `tol` on R's first p
# columns (which have X's column norms, and the same norms left after each
# is orthogonalised against those before it), the coefficients (NA where
# aliased), the residual sum of squares, the effects and the pivoted
# triangle whose inverse gives the covariance.
solve_factor <- function(R, tol) {
  p <- ncol(R) - 1L
  qty <- R[seq_len(p), p + 1L]
  if (p == 0) {
    return(list(coefficients = numeric(), rank = 0L, pivot = integer(), effects = numeric(),
                rss = R[1, 1]^2, triangle = matrix(0, 0, 0)))
  }
  decomposed <- qr(R[seq_len(p), seq_len(p), drop = FALSE], tol = tol, LAPACK = FALSE)
  rank <- decomposed$rank
  effects <- qr.qty(decomposed, qty)
  kept <- seq_len(rank)
  triangle <- decomposed$qr[kept, kept, drop = FALSE]
  triangle[lower.tri(triangle)] <- 0
  coefficients <- rep(NA_real_, p)
  coefficients[decomposed$pivot[kept]] <- backsolve(triangle, effects[kept])
  list(coefficients = coefficients, rank = rank, pivot = decomposed$pivot, effects = effects,
       rss = R[p + 1L, p + 1L]^2 + sum(effects[-kept]^2), triangle = triangle, qr = decomposed)
}

# The unscaled covariance, p x p, NA for aliased coefficients.
unscaled_covariance <- function(solution, names) {
  p <- length(solution$coefficients)
  covariance <- matrix(NA_real_, p, p, dimnames = list(names, names))
  kept <- solution$pivot[seq_len(solution$rank)]
  if (solution$rank > 0) covariance[kept, kept] <- chol2inv(solution$triangle)
  covariance
}
