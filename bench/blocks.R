# make bench-blocks: one table of crossprodBlocks() and covBlocks() against
# one call and base R, run by bench/bench.sh blocks (under dev/slurm.sh,
# which starts a one-node Slurm cluster and sets SLURM_CONF).
#   * ROWS x 200 in memory (2,000,000 by default): one crossprodRcpp() call,
#     crossprodBlocks() under sequential and multicore 2, 4 and 8, and base
#     crossprod() on OpenBLAS with 1 and 8 threads (in child processes, since
#     OpenBLAS reads its thread count at start);
#   * the same rows as 40 files of ROWS / 40 rows that the workers read
#     themselves (raw doubles: readBin() is one copy), multisession and
#     multicore 1, 2, 4 and 8;
#   * 16 of those files on the Slurm cluster, when SLURM_CONF is set;
#   * covBlocks() on ROWS / 4 rows against cov() and centring plus crossprod().
# Each row gives the median of its runs, the page faults of the session and
# its waited-for children per block, and where the time goes: the share that
# the products alone would take on that many workers (one call's time /
# workers), and the rest.  Usage: blocks.R [ROWS]
suppressMessages(library(trelmora))
options(width = 200)
args <- commandArgs(TRUE)
rows <- if (length(args) >= 1) as.numeric(args[1]) else 2e6
cols <- 200
files_count <- 40
per_file <- rows / files_count
default_blocks <- ceiling(rows / floor(2^22 / cols))

cat(sprintf("BLAS: %s; cores: %d; numeric cores: %s\n", extSoftVersion()[["BLAS"]],
            parallel::detectCores(), trelmora:::numeric_cores_name()))
set.seed(1)
A <- matrix(rnorm(rows * cols), rows)

# minor + major faults of this process and of the children it has waited for
faults <- function() {
  stat <- strsplit(sub("^.*\\) ", "", readLines("/proc/self/stat")), " ")[[1]]
  sum(as.numeric(stat[c(8, 9, 10, 11)]))  # minflt cminflt majflt cmajflt
}
measure <- function(f, reps = 3) {
  runs <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    before <- faults()
    t <- proc.time()[["elapsed"]]
    f()
    c(proc.time()[["elapsed"]] - t, faults() - before)
  }, c(0, 0))
  c(seconds = stats::median(runs[1, ]), faults = stats::median(runs[2, ]))
}
rows_out <- list()
add <- function(workload, what, workers, blocks, m, single) {
  ideal <- if (is.na(single)) NA else single / workers
  rows_out[[length(rows_out) + 1L]] <<- data.frame(
    workload = workload, run = what, workers = workers, s = m[["seconds"]],
    "faults/block" = if (is.na(blocks)) NA else m[["faults"]] / blocks,
    "products s" = ideal, "rest s" = m[["seconds"]] - ideal, check.names = FALSE)
}
with_plan <- function(strategy, workers, f) {
  old <- if (is.null(workers)) future::plan(strategy) else future::plan(strategy, workers = workers)
  on.exit(future::plan(old))
  f()
}

memory <- sprintf("%.0f x %d in memory", rows, cols)
one <- measure(function() crossprodRcpp(A))
single <- one[["seconds"]]
reference <- crossprodRcpp(A)[[1]]
add(memory, "one crossprodRcpp() call", 1, 1, one, single)
add(memory, "sequential", 1, default_blocks, measure(function() crossprodBlocks(A)), single)
for (w in c(2, 4, 8)) {
  m <- with_plan(future::multicore, w, function() {
    stopifnot(isTRUE(all.equal(crossprodBlocks(A)[[1]], reference)))
    measure(function() crossprodBlocks(A))
  })
  add(memory, "multicore", w, default_blocks, m, single)
}
# base R on all of OpenBLAS's threads or one, in a child that makes its own A
blas_dir <- "/usr/lib/x86_64-linux-gnu/openblas-pthread"
for (threads in c(1, 8)) {
  if (!file.exists(file.path(blas_dir, "libblas.so.3"))) break
  code <- sprintf("set.seed(1); A <- matrix(rnorm(%.0f * %d), %.0f); crossprod(A[1:10, ]);
                   cat(median(replicate(3, system.time(crossprod(A))[['elapsed']])))", rows, cols, rows)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)), stdout = TRUE,
                 env = c(sprintf("OPENBLAS_NUM_THREADS=%d", threads),
                         sprintf("R_LD_LIBRARY_PATH=%s:%s/lib:/usr/lib/x86_64-linux-gnu", blas_dir, R.home())))
  add(memory, sprintf("base crossprod(), OpenBLAS %d thread%s", threads, if (threads > 1) "s" else ""),
      threads, NA, c(seconds = as.numeric(tail(out, 1)), faults = NA), single)
}

# covariance, on a quarter of the rows
quarter <- A[seq_len(rows / 4), ]
cov_load <- sprintf("covariance of %.0f x %d", rows / 4, cols)
cov_one <- measure(function() cov(quarter), reps = 1)
centred_call <- measure(function() crossprod(sweep(quarter, 2, colMeans(quarter))) / (nrow(quarter) - 1))
add(cov_load, "cov()", 1, NA, cov_one, NA)
add(cov_load, "centring, then base crossprod()", 1, NA, centred_call, NA)
cov_blocks <- ceiling(nrow(quarter) / floor(2^22 / cols))
add(cov_load, "covBlocks() sequential", 1, cov_blocks, measure(function() covBlocks(quarter)), NA)
add(cov_load, "covBlocks() multicore", 8, cov_blocks,
    with_plan(future::multicore, 8, function() measure(function() covBlocks(quarter))), NA)
rm(quarter)

dir <- tempfile("blocks")
dir.create(dir)
files <- file.path(dir, sprintf("block-%02d.bin", seq_len(files_count)))
for (i in seq_len(files_count)) writeBin(as.vector(A[(i - 1) * per_file + seq_len(per_file), ]), files[i])
source("tests/testthat/helper-readers.R")  # raw_reader(), as the tests have it
readers <- lapply(files, raw_reader, rows = per_file, cols = cols)
# The workers read the files: the session drops A, which would also make
# every fork of a multicore worker copy its page tables.
rm(A)
invisible(gc())
file_load <- sprintf("%d files of %.0f x %d", files_count, per_file, cols)
for (strategy in c("multisession", "multicore")) {
  for (w in c(1, 2, 4, 8)) {
    m <- with_plan(get(strategy, envir = asNamespace("future")), w, function() {
      stopifnot(isTRUE(all.equal(crossprodBlocks(readers)[[1]], reference)))  # workers up
      measure(function() crossprodBlocks(readers), reps = 2)
    })
    add(file_load, strategy, w, files_count, m, single)
  }
}
if (nzchar(Sys.getenv("SLURM_CONF"))) {
  options(future.cache.path = file.path(dir, "future-cache"))
  m <- with_plan(future.batchtools::batchtools_slurm, NULL, function() {
    measure(function() crossprodBlocks(readers[1:16]), reps = 1)
  })
  add(sprintf("16 files on Slurm (one node)"), "batchtools_slurm, stock template", 16, 16, m, NA)
  cat(sprintf("Slurm: %.2f s per block\n", m[["seconds"]] / 16))
}
unlink(dir, recursive = TRUE)

table <- do.call(rbind, rows_out)
cat(sprintf("\nblocks of %.0f rows (2^22 doubles) in memory; files' blocks as they are\n", floor(2^22 / cols)))
cat(sprintf("one crossprodRcpp() call: %.2f s\n\n", single))
for (column in c("s", "faults/block", "products s", "rest s")) {
  table[[column]] <- ifelse(is.na(table[[column]]), "", formatC(table[[column]], format = "f",
                                                                 digits = if (column == "faults/block") 0 else 2))
}
writeLines(trimws(utils::capture.output(print(table, row.names = FALSE, right = FALSE)), "right"))
cat("\nproducts s: one call's time divided by the workers, what the products alone would take;",
    "rest s: the remainder (forks, reading, shipping, merging, waiting)\n")
