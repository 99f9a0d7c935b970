# make bench-components: prcompBlocks() against the exact route
# (covBlocks() and getEigenValuesRcpp()), base R's prcomp(), RSpectra's
# eigs_sym() on the centred covariance operator and svds() on the centred
# matrix, and bigstatsr's big_randomSVD(), the peers on 1 and 4 OpenBLAS
# threads; on ROWS x COLS in memory with two spectra: one with a gap after
# 5 components that decays after it (mean 1e3), and one decaying as 1/i
# (mean 1e4); prcompBlocks() sequentially and on 4 workers, held and from 16
# files.  Then the two-source forms against crossprod(x, y) and cov(x, y).
# The peers come from bench/peers.sh's library.  Usage: components.R [ROWS
# COLS K]
suppressMessages(library(trelmora))
options(width = 200)
args <- as.numeric(commandArgs(TRUE))
rows <- if (length(args) >= 1) args[1] else 20000
cols <- if (length(args) >= 2) args[2] else 3000
k <- if (length(args) >= 3) args[3] else 10
have <- function(p) requireNamespace(p, quietly = TRUE)
threads <- function(n) if (have("RhpcBLASctl")) RhpcBLASctl::blas_set_num_threads(n)
threads(1)
cat(sprintf("BLAS: %s; numeric cores: %s\n", extSoftVersion()[["BLAS"]],
            trelmora:::numeric_cores_name()))

seconds <- function(f) {
  gc(FALSE)
  t <- proc.time()[["elapsed"]]
  value <- f()
  list(s = proc.time()[["elapsed"]] - t, value = value)
}
on_plan <- function(plan, f) {
  old <- future::plan(plan, workers = 4)
  on.exit(future::plan(old))
  # the workers up and the package loaded there before the clock starts
  future::value(lapply(1:4, function(i) future::future(requireNamespace("trelmora"))))
  f()
}

# Made at the top level, so that a reader shipped to a worker carries its
# file's name and shape, not the frame that made it (which holds the data).
file_reader <- function(file, rows, cols) {
  force(file)
  force(rows)
  force(cols)
  function() matrix(readBin(file, "double", rows * cols), rows)
}

# The top k variances of A by every route, against the exact route's.
compare_routes <- function(A, title) {
  exact <- seconds(function() rev(getEigenValuesRcpp(covBlocks(A)))[1:k])
  out <- list()
  add <- function(what, run, passes = NA) {
    out[[length(out) + 1L]] <<- data.frame(
      what = what, s = run$s, "x exact route" = exact$s / run$s, passes = passes,
      "largest error, top k variances" = max(abs(run$value - exact$value)) / exact$value[1],
      check.names = FALSE)
  }
  blocks <- function(x) {
    pc <- NULL
    set.seed(7)  # the same start on every plan, so the same passes
    run <- seconds(function() {
      pc <<- prcompBlocks(x, k = k)
      pc$sdev^2
    })
    list(run = run, passes = pc$passes)
  }
  add_blocks <- function(what, got) add(what, got$run, got$passes)
  add("exact: getEigenValuesRcpp(covBlocks())", exact)
  add_blocks("prcompBlocks(), sequential", blocks(A))
  add_blocks("prcompBlocks(), multicore 4", on_plan(future::multicore, function() blocks(A)))
  files <- vapply(1:16, function(i) tempfile(fileext = ".bin"), "")
  on.exit(unlink(files))
  per_file <- nrow(A) / 16
  for (i in 1:16) writeBin(as.vector(A[(i - 1) * per_file + seq_len(per_file), ]), files[i])
  readers <- lapply(files, file_reader, rows = per_file, cols = ncol(A))
  add_blocks("prcompBlocks(), 16 files, sequential", blocks(readers))
  add_blocks("prcompBlocks(), 16 files, multisession 4",
             on_plan(future::multisession, function() blocks(readers)))
  add("prcomp()", seconds(function() (stats::prcomp(A, rank. = k)$sdev^2)[1:k]))
  means <- colMeans(A)
  for (n in c(1, 4)) {
    threads(n)
    if (have("RSpectra")) {
      operator <- function(v, args) {
        u <- A %*% v - sum(means * v)
        (crossprod(A, u) - means * sum(u)) / (nrow(A) - 1)
      }
      add(sprintf("RSpectra::eigs_sym(), centred operator, %d thread(s)", n), seconds(function() {
        RSpectra::eigs_sym(operator, k, n = ncol(A), opts = list(tol = 1e-10))$values
      }))
      add(sprintf("RSpectra::svds(), centred, %d thread(s)", n), seconds(function() {
        RSpectra::svds(A, k, nu = 0, nv = 0, opts = list(center = TRUE, tol = 1e-10))$d^2 / (nrow(A) - 1)
      }))
    }
    if (have("bigstatsr")) {
      X <- bigstatsr::as_FBM(A)
      add(sprintf("bigstatsr::big_randomSVD(), %d core(s)", n), seconds(function() {
        svd <- bigstatsr::big_randomSVD(X, bigstatsr::big_scale(center = TRUE, scale = FALSE), k = k,
                                        tol = 1e-10, ncores = n)
        svd$d^2 / (nrow(A) - 1)
      }))
    }
  }
  threads(1)
  cat(sprintf("\ntop %d components of %.0f x %.0f (%s)\n", k, nrow(A), ncol(A), title))
  print(format(do.call(rbind, out), digits = 3), row.names = FALSE)
}

set.seed(1)
spectrum <- c(c(40, 30, 25, 20, 15), 10 * 0.9^(0:(cols - 6)))
basis <- qr.Q(qr(matrix(rnorm(cols * 60), cols)))
# the leading 60 directions carry the spectrum; the rest is small noise
A <- 1e3 + (matrix(rnorm(rows * 60), rows) %*% diag(spectrum[1:60])) %*% t(basis) +
  matrix(rnorm(rows * cols, sd = 0.05), rows)
compare_routes(A, "mean 1e3; a gap after 5")
# 200 directions whose scale decays as 1/i, and a little noise
decaying <- 1e4 + (matrix(rnorm(rows * 200), rows) %*% diag(100 / seq_len(200))) %*%
  t(qr.Q(qr(matrix(rnorm(cols * 200), cols)))) + matrix(rnorm(rows * cols, sd = 0.01), rows)
compare_routes(decaying, "mean 1e4; a spectrum decaying as 1/i")
decaying <- NULL
invisible(gc())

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
