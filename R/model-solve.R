# The least-squares solve of a model: each block's weighted design reduced
# to its triangular factor, two factors merged, and the coefficients, rank
# and covariance read from the merged one.

# The triangular factor of sqrt(w) * [X z]: the block's whole contribution
# to the least-squares problem.
design_factor <- function(X, z, root_weights = NULL) {
  .Call(trelmora_weightedFactorRcpp, X, as.double(z), root_weights)
}

# The same with the offset as a last column: the factor of [X z] is the
# first ncol(X) + 1 rows and columns, and the last column gives what the
# offset adds to the fitted values.
design_factor_with_offset <- function(X, z, offset, root_weights = NULL) {
  .Call(trelmora_weightedFactorRcpp, cbind(X, z), as.double(offset), root_weights)
}

# Two factors merged: each beside its attribute "low" where a merge left
# one (what its entries lost to rounding), which the merged one keeps.
stack_factors <- function(upper, lower) {
  paired <- function(factor) if (is.null(low <- attr(factor, "low"))) factor else cbind(factor, low)
  .Call(trelmora_stackedFactorRcpp, paired(upper), paired(lower))
}

# Two blocks' partial sums whose columns agree (see combine_model()):
# factors stacked, counts and sums added; block 1's attributes are kept.
merge_model_sums <- function(left, right) {
  merged <- left
  kept <- c("columns", "assign", "contrasts", "terms")
  for (i in seq_along(left)) {
    if (!is.null(names(left)) && names(left)[i] %in% kept) next
    a <- left[[i]]
    b <- right[[i]]
    merged[i] <- list(if (is.null(a) || is.null(b)) NULL else if (is.matrix(a)) stack_factors(a, b) else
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
  covariance[kept, kept] <- chol2inv(solution$triangle)
  covariance
}
