# make bench-components: prcompBlocks() against the exact route
# (covBlocks() and getEigenValuesRcpp()), base R's prcomp(), RSpectra's
# eigs_sym() on the centred covariance operator and bigstatsr's
# big_randomSVD(), on ROWS x COLS in memory with a spectrum that has a gap
# after 5 components and decays after it; then the two-source forms against
# crossprod(x, y) and cov(x, y).  The peers come from bench/peers.sh's
# library.  Usage: components.R [ROWS COLS K]
suppressMessages(library(trelmora))
options(width = 200)
args <- as.numeric(commandArgs(TRUE))
rows <- if (length(args) >= 1) args[1] else 20000
cols <- if (length(args) >= 2) args[2] else 3000
k <- if (length(args) >= 3) args[3] else 10
have <- function(p) requireNamespace(p, quietly = TRUE)
if (have("RhpcBLASctl")) RhpcBLASctl::blas_set_num_threads(1)
cat(sprintf("BLAS: %s; numeric cores: %s; one thread\n", extSoftVersion()[["BLAS"]],
            trelmora:::numeric_cores_name()))

set.seed(1)
spectrum <- c(c(40, 30, 25, 20, 15), 10 * 0.9^(0:(cols - 6)))
basis <- qr.Q(qr(matrix(rnorm(cols * 60), cols)))
# the leading 60 directions carry the spectrum; the rest is small noise
A <- 1e3 + (matrix(rnorm(rows * 60), rows) %*% diag(spectrum[1:60])) %*% t(basis) +
  matrix(rnorm(rows * cols, sd = 0.05), rows)

seconds <- function(f) {
  gc(FALSE)
  t <- proc.time()[["elapsed"]]
  value <- f()
  list(s = proc.time()[["elapsed"]] - t, value = value)
}
exact <- seconds(function() rev(getEigenValuesRcpp(covBlocks(A)))[1:k])
out <- list()
add <- function(what, run, passes = NA) {
  out[[length(out) + 1L]] <<- data.frame(
    what = what, s = run$s, "x exact route" = exact$s / run$s, passes = passes,
    "largest error, top k variances" = max(abs(run$value - exact$value)) / exact$value[1],
    check.names = FALSE)
}
add("exact: getEigenValuesRcpp(covBlocks())", exact)
pc <- NULL
blocks <- seconds(function() {
  pc <<- prcompBlocks(A, k = k)
  pc$sdev^2
})
add("prcompBlocks(), sequential", blocks, pc$passes)
old <- future::plan(future::multicore, workers = 4)
on4 <- seconds(function() {
  pc <<- prcompBlocks(A, k = k)
  pc$sdev^2
})
future::plan(old)
add("prcompBlocks(), multicore 4", on4, pc$passes)
add("prcomp()", seconds(function() (stats::prcomp(A, rank. = k)$sdev^2)[1:k]))
if (have("RSpectra")) {
  means <- colMeans(A)
  operator <- function(v, args) {
    u <- A %*% v - sum(means * v)
    (crossprod(A, u) - means * sum(u)) / (rows - 1)
  }
  add("RSpectra::eigs_sym(), centred operator", seconds(function() {
    RSpectra::eigs_sym(operator, k, n = cols, opts = list(tol = 1e-10))$values
  }))
}
if (have("bigstatsr")) {
  X <- bigstatsr::as_FBM(A)
  add("bigstatsr::big_randomSVD()", seconds(function() {
    svd <- bigstatsr::big_randomSVD(X, bigstatsr::big_scale(center = TRUE, scale = FALSE), k = k, tol = 1e-10)
    svd$d^2 / (rows - 1)
  }))
}
table <- do.call(rbind, out)
cat(sprintf("\ntop %d components of %.0f x %.0f (mean 1e3; a gap after 5)\n", k, rows, cols))
print(format(table, digits = 3), row.names = FALSE)

# two sources
y <- matrix(rnorm(rows * 50), rows)
native <- seconds(function() crossprodBlocks(A, y, block_rows = Inf))
pair <- list(
  "crossprodBlocks(x, y), one block: one native t(A) %*% B" = native,
  "crossprodBlocks(x, y)" = seconds(function() crossprodBlocks(A, y)),
  "crossprod(x, y)" = seconds(function() crossprod(A, y)),
  "covBlocks(x, y)" = seconds(function() covBlocks(A, y)),
  "cov(x, y)" = seconds(function() stats::cov(A, y)))
cat(sprintf("\ntwo sources: %.0f x %.0f against %.0f x 50\n", rows, cols, rows))
print(data.frame(what = names(pair), s = vapply(pair, `[[`, 0, "s"),
                 "x one native call" = vapply(pair, `[[`, 0, "s") / native$s, check.names = FALSE),
      row.names = FALSE, digits = 3)

# Data that would not fit one call: 1e5 x 1e4 (8 GB) as 25 readers that
# make their blocks from seeds where the workers run (rank 10 plus uniform
# noise), on 8 forked workers.  The exact route would form a 1e4 x 1e4
# covariance (1e13 multiply-adds) and solve it: not run here.
wide_rows <- 1e5
wide_cols <- 1e4
wide_basis_seed <- 7
wide_reader <- function(i) {
  force(i)
  function() {
    basis <- local({
      set.seed(wide_basis_seed)
      qr.Q(qr(matrix(rnorm(wide_cols * 10), wide_cols)))
    })
    set.seed(1000 + i)
    rows <- wide_rows / 25
    (matrix(rnorm(rows * 10), rows) %*% diag(seq(30, 12, length.out = 10))) %*% t(basis) +
      matrix(runif(rows * wide_cols, -0.5, 0.5), rows)
  }
}
wide_readers <- lapply(1:25, wide_reader)
old <- future::plan(future::multicore, workers = 8)
wide <- seconds(function() prcompBlocks(wide_readers, k = 10))
future::plan(old)
cat(sprintf("\n1e5 x 1e4 from 25 readers on multicore 8: prcompBlocks(k = 10) %.1f s, %d passes; sdev %s\n",
            wide$s, wide$value$passes, paste(sprintf("%.3f", wide$value$sdev), collapse = " ")))
