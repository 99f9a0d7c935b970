# make bench-covariance: covBlocks() against one crossprodRcpp() call, base
# R's cov() and the peers coop::covar(), Rfast::cova() and bigstatsr's
# centred big_crossprodSelf(), all on the BLAS that bench/bench.sh gives R
# (OpenBLAS with the kernels it picks for this CPU), sequentially and on 4
# workers (4 BLAS threads for the peers that use the BLAS; multicore 4 for
# covBlocks()).  Then the error of each on columns of mean 1e8 and standard
# deviation 0.5, against the exact covariance (data on the grid of 1e8's
# ulp, shifted back exactly).  The peers come from bench/peers.sh's
# library, never from the package's own.  Usage: covariance.R [ROWS]
suppressMessages(library(trelmora))
options(width = 200)
args <- commandArgs(TRUE)
rows <- if (length(args) >= 1) as.numeric(args[1]) else 5e5
cols <- 200
have <- function(p) requireNamespace(p, quietly = TRUE)
threads <- function(n) if (have("RhpcBLASctl")) RhpcBLASctl::blas_set_num_threads(n)
cat(sprintf("BLAS: %s; numeric cores: %s; %s\n", extSoftVersion()[["BLAS"]],
            trelmora:::numeric_cores_name(),
            paste(vapply(c("coop", "Rfast", "bigstatsr"), function(p) {
              if (have(p)) paste(p, packageVersion(p)) else paste(p, "missing")
            }, ""), collapse = ", ")))

median_time <- function(f, reps = 2) {
  f()
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, 0))
}
heap_over <- function(f) {
  base <- sum(gc(reset = TRUE)[, 2])
  f()
  sum(gc()[, 6]) - base
}

# (its products run on the BLAS, whose threads are the workers here)
bigstatsr_cov <- function(X) {
  scaling <- bigstatsr::big_scale(center = TRUE, scale = FALSE)
  K <- bigstatsr::big_crossprodSelf(X, fun.scaling = scaling)
  K[] / (nrow(X) - 1)
}
peers <- list(
  "cov()" = function(A, ncores) stats::cov(A),
  "coop::covar()" = if (have("coop")) function(A, ncores) coop::covar(A),
  "Rfast::cova()" = if (have("Rfast")) function(A, ncores) Rfast::cova(A),
  "bigstatsr" = if (have("bigstatsr")) function(A, ncores) bigstatsr_cov(attr(A, "fbm")))
peers <- Filter(Negate(is.null), peers)

set.seed(1)
A <- matrix(rnorm(rows * cols), rows)
if (have("bigstatsr")) attr(A, "fbm") <- bigstatsr::as_FBM(A)
threads(1)
one <- median_time(function() crossprodRcpp(A))
out <- list()
add <- function(what, workers, s, heap = NA) {
  out[[length(out) + 1L]] <<- data.frame(what = what, workers = workers, s = s,
                                         "x one call" = s / one, "heap over data MB" = heap,
                                         check.names = FALSE)
}
add("one crossprodRcpp() call", 1, one)
add("covBlocks()", 1, median_time(function() covBlocks(A)), heap_over(function() covBlocks(A)))
old <- future::plan(future::multicore, workers = 4)
add("covBlocks()", 4, median_time(function() covBlocks(A)))
future::plan(old)
for (name in names(peers)) {
  for (workers in if (name == "cov()" || name == "Rfast::cova()") 1 else c(1, 4)) {
    threads(workers)
    add(name, workers, median_time(function() peers[[name]](A, workers)))
  }
}
threads(1)
table <- do.call(rbind, out)
best_peer <- function(w) min(table$s[table$workers == w & !grepl("trelmora|covBlocks|crossprodRcpp", table$what)])
table$`peer best / this` <- ifelse(table$what == "covBlocks()",
                                   vapply(table$workers, best_peer, 0) / table$s, NA)
cat(sprintf("\n%.0f x %d\n", rows, cols))
print(format(table, digits = 3), row.names = FALSE)

# accuracy far from zero
ulp <- 2^(floor(log2(1e8)) - 52)
noise <- matrix(round(rnorm(1e5 * 20, sd = 0.5) / ulp) * ulp, 1e5)
X <- 1e8 + noise
exact <- cov(noise)
if (have("bigstatsr")) attr(X, "fbm") <- bigstatsr::as_FBM(X)
errors <- c("covBlocks(), 25 blocks" = max(abs(covBlocks(X, block_rows = 4000) - exact)),
            vapply(peers, function(f) max(abs(f(X, 1) - exact)), 0))
cat("\nlargest error against the exact covariance, 1e5 x 20, mean 1e8, sd 0.5 (entries about 0.25):\n")
print(data.frame(what = names(errors), error = sprintf("%.1e", errors)), row.names = FALSE)
