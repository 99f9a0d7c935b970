# The block store: its write and read rates beside this machine's copy
# bandwidth, and the calls it changes, each the median of `reps` runs:
#   * prcompBlocks() of 20,000 x 3,000 from 16 RDS files (saveRDS()'s
#     default compression, as users keep data), sequential and multicore 4,
#     with each reader's runs counted;
#   * crossprodBlocks() of a held 2e5 x 1000 on multisession 4, against one
#     crossprodRcpp() call.
# Usage: store.R [LABEL] [PARTS]: run it against each build to compare
# (R_LIBS decides which); PARTS, a comma-separated subset of
# "rates,prcomp,crossprod" (all by default).
suppressMessages(library(trelmora))
args <- commandArgs(TRUE)
label <- if (length(args) >= 1) args[1] else "this build"
parts <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else c("rates", "prcomp", "crossprod")
reps <- 3
cat(sprintf("%s; cores: %d; numeric cores: %s\n", label, parallel::detectCores(),
            trelmora:::numeric_cores_name()))
median_time <- function(f, reps = 3) {
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    t <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t
  }, 0))
}
gbs <- function(bytes, seconds) bytes / seconds / 1e9

if ("rates" %in% parts) {
  # a duplicate is one memcpy: bytes read and bytes written both counted
  a <- runif(2^25)  # 256 MB
  copy <- median_time(function() {
    b <- a
    b[1] <- 0
    invisible(b)
  }, 5)
  cat(sprintf("copy (duplicate of 256 MB): %.1f GB/s of data copied\n", gbs(2 * 8 * length(a), copy)))
  if (exists("store_write", asNamespace("trelmora"))) {
    dir <- tempfile("store-bench")
    dir.create(dir)
    for (size in c(2^22, 2^25)) {
      block <- matrix(runif(size), ncol = 1024)
      names_hash <- trelmora:::names_hash(NULL)
      write <- median_time(function() trelmora:::store_write(dir, 1, block), 5)
      read <- median_time(function() trelmora:::store_read(dir, 1, nrow(block), ncol(block), NULL), 5)
      checksum <- median_time(function() trelmora:::payload_checksum(block), 5)
      cat(sprintf(paste("store, blocks of %4.0f MB: write %.1f GB/s, read (page cache, checked) %.1f GB/s,",
                        "checksum alone %.1f GB/s\n"),
                  8 * size / 2^20, gbs(8 * size, write), gbs(8 * size, read), gbs(8 * size, checksum)))
    }
    unlink(dir, recursive = TRUE)
  }
}

if ("prcomp" %in% parts) {
  set.seed(1)
  n <- 20000
  p <- 3000
  files <- file.path(tempdir(), sprintf("part-%02d.rds", 1:16))
  counts <- file.path(tempdir(), sprintf("count-%02d", 1:16))
  per <- n / 16
  for (i in 1:16) {
    # a spectrum decaying as 1/j: column j's variance
    saveRDS(matrix(rnorm(per * p), per) * rep(1 / sqrt(seq_len(p)), each = per), files[i])
  }
  # each reader appends a byte to its own file, so that its runs are counted
  readers <- lapply(1:16, function(i) {
    force(i)
    function() {
      cat("x", file = counts[i], append = TRUE)
      readRDS(files[i])
    }
  })
  for (plan in c("sequential", "multicore")) {
    if (plan == "sequential") future::plan(future::sequential) else future::plan(future::multicore, workers = 4)
    unlink(counts)
    passes <- NA
    t <- median_time(function() passes <<- prcompBlocks(readers, k = 10)$passes, reps)
    runs <- vapply(counts, function(f) file.size(f), 0) / reps
    cat(sprintf("prcompBlocks() 20,000 x 3,000 from 16 RDS files, %s%s: %.2f s, %d passes, reader runs per call %s\n",
                plan, if (plan == "multicore") " 4" else "", t, passes,
                paste(range(runs), collapse = "-")))
  }
  future::plan(future::sequential)
  unlink(c(files, counts))
}

if ("crossprod" %in% parts) {
  set.seed(2)
  A <- matrix(rnorm(2e5 * 1000), 2e5)
  one <- median_time(function() crossprodRcpp(A), reps)
  future::plan(future::multisession, workers = 4)
  crossprodBlocks(list(function() matrix(1, 1, 1)))  # the workers are up
  t <- median_time(function() crossprodBlocks(A), reps)
  same <- identical(crossprodBlocks(A), {
    future::plan(future::sequential)
    crossprodBlocks(A)
  })
  cat(sprintf(paste("crossprodBlocks() held 2e5 x 1000, multisession 4: %.2f s; one crossprodRcpp(): %.2f s",
                    "(%.2fx); same bits as sequential: %s\n"),
              t, one, one / t, same))
}
