# Sweeps over the sizes where Eigen's product and solver change path.  The
# product's blocking heuristic starts at a size or depth of 48 (and divides
# by the depth from there on); its register blocks are 4 to 12 wide on
# x86-64 (so every extent to 16 has its own remainder), and its cache blocks
# split the depth and the size near powers of two from 256 on.  The
# cross-product's own blocks of 384 columns (a rank update on the diagonal,
# a general product below it) change at 385 and 769.  Each sweep returns a
# description of every disagreement, so character() means agreement.
# Base R only, so that a child R process can run them.
sweep_rows <- c(0:16, 31:33, 47:49, 63:65, 255:257)
sweep_cols <- c(0:16, 24, 47:49, 95:97, 127:129, 255:257, 383:385, 511:513, 700, 768:769, 1000)
sweep_eigen_sizes <- c(1:16, 31:33, 63:65, 127:129)

# Against crossprod(): the whole call (result within rounding, symmetric bit
# for bit, +0.0 for no rows) and the lower triangle from each build's cores.
crossprod_sweep <- function(probe, rows, cols, builds) {
  problems <- character()
  note <- function(...) problems <<- c(problems, sprintf(...))
  set.seed(48)
  for (n in cols) for (m in rows) {
    shape <- sprintf("%d x %d", m, n)
    A <- matrix(rnorm(m * n), m, n)
    expected <- crossprod(A)
    norms <- sqrt(colSums(A^2))
    bound <- 2 * (m + 2) * .Machine$double.eps * outer(norms, norms)
    P <- crossprodRcpp(A)[["crossprod(A)"]]
    if (!identical(dim(P), as.integer(c(n, n)))) {
      note("%s: result of dim %s", shape, paste(dim(P), collapse = " x "))
      next
    }
    if (!identical(P, t(P))) note("%s: not symmetric bit for bit", shape)
    if (any(abs(P - expected) > bound)) note("%s: off by %g", shape, max(abs(P - expected)))
    if (m == 0 && !identical(P, matrix(0, n, n), num.eq = FALSE)) note("%s: not +0.0", shape)
    lower <- lower.tri(expected, diag = TRUE)
    for (build in names(builds)) {
      L <- probe("probe_cores_crossprod", A, builds[[build]])
      if (any(abs(L - expected)[lower] > bound[lower])) note("%s, %s cores: off", shape, build)
      if (any(L[!lower] != 0)) note("%s, %s cores: wrote above the diagonal", shape, build)
      # the same rows inside a taller matrix, read in place: the same bits
      padded <- rbind(matrix(rnorm(3 * n), 3, n), A, matrix(rnorm(2 * n), 2, n))
      R <- probe("probe_cores_crossprod_rows", padded, builds[[build]], 3L, as.integer(m))
      if (!identical(R, L)) note("%s, %s cores: a row range read in place differs", shape, build)
    }
  }
  problems
}

# No rows: the n x n matrix of +0.0, from each build's cores at every n to
# max_cols, and from the whole call at every n to 256 and at those given.
zero_rows_sweep <- function(probe, max_cols, call_cols, builds) {
  problems <- character()
  for (n in unique(c(seq_len(256), call_cols))) {
    if (!identical(crossprodRcpp(matrix(0, 0, n))[[1]], matrix(0, n, n), num.eq = FALSE))
      problems <- c(problems, sprintf("0 x %d: not the zero matrix", n))
  }
  for (build in names(builds)) {
    first_wrong <- probe("probe_cores_zero_rows", as.integer(max_cols), builds[[build]])
    if (first_wrong != 0) problems <- c(problems, sprintf("0 x %d, %s cores: not zero", first_wrong, build))
  }
  problems
}

# Against eigen(): ascending, within rounding, the upper triangle never read.
eigen_sweep <- function(probe, sizes, builds) {
  problems <- character()
  set.seed(65)
  for (n in sizes) {
    X <- matrix(rnorm(n * n), n)
    S <- X + t(X)
    M <- S
    M[upper.tri(M)] <- NaN
    expected <- rev(eigen(S, symmetric = TRUE, only.values = TRUE)$values)
    bound <- 16 * n * .Machine$double.eps * max(abs(expected))
    results <- list(call = getEigenValuesRcpp(M))
    for (build in names(builds))
      results[[build]] <- probe("probe_cores_eigenvalues", M, builds[[build]])
    for (path in names(results)) {
      values <- results[[path]]
      if (length(values) != n || is.unsorted(values) || any(abs(values - expected) > bound))
        problems <- c(problems, sprintf("n = %d, %s: wrong eigenvalues", n, path))
    }
  }
  problems
}

# The centred moments cut their rows into panels of clamp(2^19 / n, 256,
# 8192) rows: every column count below gets 0 to 2 rows, a panel less one,
# one, one more, and two panels and one.
moments_cols <- c(0, 1, 2, 5, 13, 64, 65, 129, 300, 1025)
moments_rows <- function(n) {
  panel <- min(8192, max(256, floor(2^19 / max(n, 1))))
  c(0:2, panel - 1, panel, panel + 1, 2 * panel + 1)
}

# Against R's column means and the cross-product of the centred columns:
# the count, the means (as shift + mean), the co-moments to
# rounding; far from zero too; rows with NA left out when asked; and the same
# rows inside a taller matrix read in place give the same bits.
moments_sweep <- function(probe, rows_for, cols, builds) {
  problems <- character()
  note <- function(...) problems <<- c(problems, sprintf(...))
  set.seed(1025)
  for (n in cols) for (m in rows_for(n)) for (offset in c(0, 1e6)) for (build in names(builds)) {
    shape <- sprintf("%d x %d, offset %g, %s cores", m, n, offset, build)
    A <- matrix(offset + rnorm(m * n), m, n)
    complete <- offset > 0 && m > 2 && n > 0
    if (complete) A[sample(m, 2), sample(n, 1)] <- NA
    kept <- if (complete) A[stats::complete.cases(A), , drop = FALSE] else A
    got <- stats::setNames(probe("probe_cores_moments", A, builds[[build]], 0L, as.integer(m), complete),
                           c("n", "shift", "mean", "lower"))
    if (got$n != nrow(kept)) {
      note("%s: took %g rows, not %d", shape, got$n, nrow(kept))
      next
    }
    means <- if (nrow(kept)) colMeans(kept) else numeric(n)
    if (any(abs(got$shift + got$mean - means) > 8 * .Machine$double.eps * max(1, offset)))
      note("%s: means off", shape)
    # shifted by the first row (exactly, so near it), then centred
    shifted <- if (nrow(kept)) kept - rep(kept[1, ], each = nrow(kept)) else kept
    centred <- shifted - rep(if (nrow(kept)) colMeans(shifted) else numeric(n), each = nrow(kept))
    expected <- crossprod(centred)
    norms <- sqrt(colSums(centred^2))
    bound <- 4 * (nrow(kept) + 2) * .Machine$double.eps * outer(norms, norms)
    lower <- lower.tri(expected, diag = TRUE)
    if (any(abs(got$lower - expected)[lower] > bound[lower])) note("%s: co-moments off", shape)
    if (any(got$lower[!lower] != 0)) note("%s: wrote above the diagonal", shape)
    padded <- rbind(matrix(rnorm(3 * n), 3, n), A, matrix(rnorm(2 * n), 2, n))
    again <- probe("probe_cores_moments", padded, builds[[build]], 3L, as.integer(m), complete)
    if (!identical(unname(again), unname(got))) note("%s: a row range read in place differs", shape)
  }
  problems
}

# The two-source and the principal components' cores, against base R, at
# the panel boundaries of moments_rows(): t(A) %*% B, the centred
# cross-moments (rows with NA left out when asked), the column moments, and
# t(P) (P Z) for P centred and scaled; each also read in place as a row
# range of a taller matrix, which must give the same bits.
pair_sweep <- function(probe, rows_for, cols, builds) {
  problems <- character()
  note <- function(...) problems <<- c(problems, sprintf(...))
  set.seed(2049)
  pad <- function(M) rbind(matrix(rnorm(3 * ncol(M)), 3), M, matrix(rnorm(2 * ncol(M)), 2))
  near <- function(got, expected, scale) all(abs(got - expected) <= scale)
  for (n in cols) for (m in rows_for(n)) for (build in names(builds)) {
    which <- builds[[build]]
    shape <- sprintf("%d x %d, %s cores", m, n, build)
    A <- matrix(1e6 + rnorm(m * n), m, n)
    B <- matrix(rnorm(m * 3), m, 3)
    eps <- 8 * (m + 2) * .Machine$double.eps
    P <- probe("probe_cores_crossprod_pair", A, which, 0L, B, 0L, as.integer(m))
    if (!near(P, crossprod(A, B), eps * sqrt(outer(colSums(A^2), colSums(B^2))))) note("%s: t(A) B off", shape)
    if (!identical(probe("probe_cores_crossprod_pair", pad(A), which, 3L, pad(B), 3L, as.integer(m)), P)) {
      note("%s: t(A) B read in place differs", shape)
    }
    complete <- m > 3 && n > 0
    if (complete) A[2, 1] <- NA
    kept <- if (complete) stats::complete.cases(A, B) else rep(TRUE, m)
    moments <- probe("probe_cores_cross_moments", A, which, 0L, B, 0L, as.integer(m), complete)
    if (moments[[1]] != sum(kept)) note("%s: cross-moments took %g rows", shape, moments[[1]])
    if (sum(kept) > 1) {
      expected <- stats::cov(A[kept, , drop = FALSE], B[kept, , drop = FALSE]) * (sum(kept) - 1)
      scale <- eps * sqrt(outer(diag(as.matrix(stats::var(A[kept, , drop = FALSE]))),
                                diag(as.matrix(stats::var(B[kept, , drop = FALSE]))))) * sum(kept)
      if (!near(moments[[8]], expected, scale)) note("%s: cross-moments off", shape)
      if (!near(moments[[4]], colSums(sweep(A[kept, , drop = FALSE], 2, colMeans(A[kept, , drop = FALSE]))^2),
                eps * moments[[4]] + 1e-300)) {
        note("%s: cross-moments' squares off", shape)
      }
    }
    again <- probe("probe_cores_cross_moments", pad(A), which, 3L, pad(B), 3L, as.integer(m), complete)
    if (!identical(again, moments)) note("%s: cross-moments read in place differ", shape)
    A[is.na(A)] <- 1e6
    columns <- probe("probe_cores_column_moments", A, which, 0L, as.integer(m))
    if (m > 0 && !near(columns[[2]] + columns[[3]], colMeans(A), 8 * .Machine$double.eps * 1e6)) {
      note("%s: column means off", shape)
    }
    if (!identical(probe("probe_cores_column_moments", pad(A), which, 3L, as.integer(m)), columns)) {
      note("%s: column moments read in place differ", shape)
    }
    Z <- matrix(rnorm(n * 4), n, 4)
    centre <- if (m > 0) colMeans(A) else numeric(n)
    spread <- runif(n, 0.5, 2)
    W <- probe("probe_cores_gram", A, which, 0L, as.integer(m), centre, spread, Z)
    centred <- sweep(sweep(A, 2, centre), 2, spread, "/")
    expected <- crossprod(centred, centred %*% Z)
    if (!near(W, expected, eps * max(1, abs(expected)))) note("%s: gram off", shape)
    if (!identical(probe("probe_cores_gram", pad(A), which, 3L, as.integer(m), centre, spread, Z), W)) {
      note("%s: gram read in place differs", shape)
    }
  }
  problems
}

# The components' Gram core, t(P) (P Z), against base R where its own
# kernel changes path: panels of 128 rows, Z's columns padded to whole
# packets (2, 4 or 8 lanes) in tiles of at most 3 packets, and the panel's
# rows and columns taken 4 or 8 at a time; far from zero and scaled; the
# same rows read in place give the same bits.
gram_rows <- c(0, 1, 7, 8, 9, 127, 128, 129, 257)
gram_cols <- c(1, 3, 4, 5, 8, 9, 17)
gram_widths <- c(1, 2, 3, 5, 7, 8, 9, 16, 17, 24, 25, 32, 33, 41)

gram_sweep <- function(probe, rows, cols, widths, builds) {
  problems <- character()
  set.seed(128)
  for (m in rows) for (n in cols) for (k in widths) for (build in names(builds)) {
    which <- builds[[build]]
    A <- matrix(rnorm(m * n, mean = 1e4), m, n)
    Z <- matrix(rnorm(n * k), n, k)
    centre <- if (m > 0) colMeans(A) else numeric(n)
    spread <- runif(n, 0.5, 2)
    W <- probe("probe_cores_gram", A, which, 0L, as.integer(m), centre, spread, Z)
    centred <- sweep(sweep(A, 2, centre), 2, spread, "/")
    expected <- crossprod(centred, centred %*% Z)
    bound <- 4 * (m + n) * .Machine$double.eps * crossprod(abs(centred), abs(centred) %*% abs(Z))
    shape <- sprintf("%d x %d, k = %d, %s cores", m, n, k, build)
    if (!identical(dim(W), as.integer(c(n, k))) || !isTRUE(all(abs(W - expected) <= bound))) {
      problems <- c(problems, sprintf("%s: off", shape))
    }
    padded <- rbind(matrix(rnorm(3 * n), 3), A, matrix(rnorm(2 * n), 2))
    if (!identical(probe("probe_cores_gram", padded, which, 3L, as.integer(m), centre, spread, Z), W)) {
      problems <- c(problems, sprintf("%s: read in place differs", shape))
    }
  }
  problems
}

# The least-squares factor's core against crossprod(), where its panels of
# rows (max(4n, 2^16 / n) of them, at most 1024 below 100 columns) and its
# path change (its own reflections below 100 columns, Eigen's blocked QR
# from there): t(R) %*% R is the scaled rows' cross-product, R is upper
# triangular, and the same rows give the same bits.
factor_rows <- function(n) {
  panel <- max(4 * n, 2^16 %/% max(1, n))
  if (n < 100) panel <- min(panel, 1024)
  unique(c(0, 1, max(0, n - 1), n, panel - 1, panel, panel + 1, 2 * panel + 3))
}

factor_sweep <- function(probe, rows_for, cols, builds) {
  problems <- character()
  note <- function(...) problems <<- c(problems, sprintf(...))
  set.seed(48)
  for (n in cols) for (m in rows_for(n)) for (build in names(builds)) {
    which <- builds[[build]]
    shape <- sprintf("%d x %d, %s cores", m, n, build)
    A <- matrix(rnorm(m * n, mean = 3), m, n)
    scale <- runif(m, 0.5, 2)
    R <- probe("probe_cores_factor", A, which, scale)
    expected <- crossprod(A * scale)
    if (any(R[lower.tri(R)] != 0)) note("%s: the factor is not upper triangular", shape)
    bound <- 16 * (m + n) * .Machine$double.eps * max(1, abs(expected))
    if (any(abs(crossprod(R) - expected) > bound)) note("%s: t(R) R off", shape)
    if (!identical(probe("probe_cores_factor", A, which, scale), R)) note("%s: not the same bits again", shape)
    if (m > 0 && n > 0 && any(abs(crossprod(probe("probe_cores_factor", A, which, NULL)) - crossprod(A)) >
                                16 * (m + n) * .Machine$double.eps * max(crossprod(A)))) {
      note("%s: unscaled t(R) R off", shape)
    }
  }
  problems
}
