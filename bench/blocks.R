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
#   * the same matrix, and one of ROWS / 10 x 1000, held in the session on
#     socket workers (multisession 4 and 8, and future.mirai's
#     mirai_multisession where it is installed), with the session's heap;
#   * 16 uneven readers on 2 workers for each `scheduling`, against the
#     ideal; the time until a failure in block 5 of 8 reaches the caller,
#     and from an interrupt to the caller and through the next call
#     (sequential, multicore, multisession, and Slurm when it is up);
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
add <- function(workload, what, workers, blocks, m, single, heap = NA, versus = single) {
  ideal <- if (is.na(single)) NA else single / workers
  rows_out[[length(rows_out) + 1L]] <<- data.frame(
    workload = workload, run = what, workers = workers, s = m[["seconds"]],
    "faults/block" = if (is.na(blocks)) NA else m[["faults"]] / blocks,
    "products s" = ideal, "rest s" = m[["seconds"]] - ideal,
    "x one call" = if (is.na(versus)) NA else versus / m[["seconds"]],
    "heap/data" = heap, check.names = FALSE)
}
# The session's R heap at its peak during f(), over what it held before, as
# a share of `data_bytes`.
heap_share <- function(f, data_bytes) {
  base <- sum(gc(reset = TRUE)[, 2])
  f()
  (sum(gc()[, 6]) - base) * 1024^2 / data_bytes
}
have_mirai <- requireNamespace("future.mirai", quietly = TRUE)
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

# A matrix held in the session on socket workers, which cannot share its
# memory: each future carries a chunk of its rows.
socket_plans <- list(multisession = function(w) future::plan(future::multisession, workers = w))
if (have_mirai) {
  socket_plans$mirai_multisession <- function(w) {
    # (plan() reads a call as its argument as a strategy to tweak)
    mirai_multisession <- getExportedValue("future.mirai", "mirai_multisession")
    future::plan(mirai_multisession, workers = w)
  }
}
held_on_sockets <- function(M, label) {
  one_call <- measure(function() crossprodRcpp(M))[["seconds"]]
  expected <- crossprodRcpp(M)[[1]]
  blocks <- ceiling(nrow(M) / floor(2^22 / ncol(M)))
  for (name in names(socket_plans)) for (w in c(4, 8)) {
    old <- socket_plans[[name]](w)
    stopifnot(isTRUE(all.equal(crossprodBlocks(M[1:10, ])[[1]], crossprodRcpp(M[1:10, ])[[1]])))
    got <- crossprodBlocks(M)[[1]]
    stopifnot(isTRUE(all.equal(got, expected)))
    m <- measure(function() crossprodBlocks(M), reps = 2)
    heap <- heap_share(function() crossprodBlocks(M), 8 * length(M))
    future::plan(old)
    add(label, name, w, blocks, m, one_call, heap)
  }
}
held_on_sockets(A, sprintf("%s, socket workers", memory))
wide_held <- matrix(rnorm(rows / 10 * 1000), rows / 10)
held_on_sockets(wide_held, sprintf("%.0f x 1000 in memory, socket workers", rows / 10))
rm(wide_held)

# Uneven readers: 8 that take 1 s and then 8 that take 0.1 s, as files
# sorted by size might be, on 2 workers; at best (8 + 0.8) / 2 = 4.4 s.
uneven <- lapply(1:16, function(i) {
  pause <- if (i <= 8) 1 else 0.1
  function() {
    Sys.sleep(pause)
    matrix(1, 2, 2)
  }
})
for (scheduling in c(1, 2, Inf)) {
  m <- with_plan(future::multisession, 2, function() {
    crossprodBlocks(uneven[9:10])
    measure(function() crossprodBlocks(uneven, scheduling = scheduling), reps = 1)
  })
  add("16 uneven readers (8 x 1 s, 8 x 0.1 s)", sprintf("multisession, scheduling = %s", scheduling), 2, 16,
      m, 4.4 * 2, versus = 4.4)
}

# A reader that fails at once in block 5 of 8, while the others take 2 s:
# the time until the caller has the error.
failing <- lapply(1:8, function(i) {
  force(i)
  function() {
    if (i == 5) stop("unreadable")
    Sys.sleep(2)
    matrix(1, 2, 2)
  }
})
for (strategy in c("multicore", "multisession")) {
  m <- with_plan(get(strategy, envir = asNamespace("future")), 2, function() {
    crossprodBlocks(failing[1:2])
    t <- proc.time()[["elapsed"]]
    err <- tryCatch(crossprodBlocks(failing), error = identity)
    stopifnot(identical(conditionMessage(err), "block 5: unreadable"))
    c(seconds = proc.time()[["elapsed"]] - t, faults = NA)
  })
  add("a failure in block 5 of 8 (others 2 s)", sprintf("%s, time to the error", strategy), 2, NA, m, NA)
}

# Ctrl-C while 4 readers run on 2 workers, in a child R as the tests do it:
# the time until the caller's handler runs, and that of the next call, which
# needs both workers (a worker still busy would hold it up).
source("tests/testthat/helper-interrupt.R")  # interrupt_in_child(), as the tests have it
# Under sequential the one worker is the session; on Slurm (when the
# cluster is up) cancelling is a scancel per job.
interrupt_plans <- c(sequential = "future::plan(future::sequential)",
                     multicore = "future::plan(future::multicore, workers = 2)",
                     multisession = "future::plan(future::multisession, workers = 2)")
if (nzchar(Sys.getenv("SLURM_CONF"))) {
  interrupt_plans[["batchtools_slurm"]] <- sprintf(
    "options(future.cache.path = %s); future::plan(future.batchtools::batchtools_slurm)",
    deparse(tempfile("future-cache")))
}
for (strategy in names(interrupt_plans)) {
  seen <- interrupt_in_child(interrupt_plans[[strategy]])
  stopifnot(identical(seen$got, "interrupted"), identical(seen$again, matrix(8, 1, 1)))
  workers <- if (strategy == "sequential") 1 else 2
  add("an interrupt while 4 readers run", sprintf("%s, time to the caller", strategy), workers, NA,
      c(seconds = seen$returned, faults = NA), NA)
  add("an interrupt while 4 readers run", sprintf("%s, the next call (2 blocks)", strategy), workers, NA,
      c(seconds = seen$again_took, faults = NA), NA)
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
for (column in c("s", "faults/block", "products s", "rest s", "x one call", "heap/data")) {
  table[[column]] <- ifelse(is.na(table[[column]]), "", formatC(table[[column]], format = "f",
                                                                 digits = if (column == "faults/block") 0 else 2))
}
writeLines(trimws(utils::capture.output(print(table, row.names = FALSE, right = FALSE)), "right"))
cat("\nproducts s: one call's time divided by the workers, what the products alone would take;",
    "rest s: the remainder (forks, reading, shipping, merging, waiting);",
    "x one call: one call's time over this row's (for the uneven readers: the ideal's);",
    "heap/data: the session's R heap at its peak over the data, as a share of it\n")
