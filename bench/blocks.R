# Wall time of crossprodBlocks() on 1, 2, 4 and 8 workers under multisession
# and multicore, against one crossprodRcpp() call on the whole matrix and
# base crossprod() on the BLAS R runs with (OpenBLAS on all threads, from
# bench/bench.sh blocks, that is make bench-blocks).  Two workloads: a 2,000,000 x 200 matrix in memory, and
# the same rows as 40 files of 50,000 rows that the workers read themselves.
# Files hold the block's doubles as they lie in memory (writeBin), the
# fastest form to read back: readBin() is one copy, without parsing or
# decompression.  Usage: blocks.R [ROWS]
library(trelmora)
options(width = 200)
args <- commandArgs(TRUE)
rows <- if (length(args) >= 1) as.numeric(args[1]) else 2e6
cols <- 200
files_count <- 40
worker_counts <- c(1, 2, 4, 8)

cat(sprintf("BLAS: %s\ncores: %d\n", extSoftVersion()[["BLAS"]], parallel::detectCores()))
set.seed(1)
A <- matrix(rnorm(rows * cols), rows)

dir <- tempfile("blocks")
dir.create(dir)
per_file <- rows / files_count
files <- file.path(dir, sprintf("block-%02d.bin", seq_len(files_count)))
for (i in seq_len(files_count)) writeBin(as.vector(A[(i - 1) * per_file + seq_len(per_file), ]), files[i])
# Each reader carries its file name and extents: the session's globals do not
# travel to the workers.
raw_reader <- function(file, rows, cols) {
  force(file)
  force(rows)
  force(cols)
  function() {
    block <- readBin(file, "double", rows * cols)
    dim(block) <- c(rows, cols)  # in place: matrix() would copy the block
    block
  }
}
readers <- lapply(files, raw_reader, rows = per_file, cols = cols)

seconds <- function(expr) {
  gc(FALSE)
  t <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t
}
best_of <- function(reps, f) min(vapply(seq_len(reps), function(i) seconds(f()), 0))

single <- best_of(3, function() crossprodRcpp(A))
base <- best_of(3, function() crossprod(A))
reference <- crossprodRcpp(A)[[1]]

# Runs `f` under each plan and worker count, after starting the workers.
timed_by_plan <- function(f) {
  times <- list()
  for (strategy in c("multisession", "multicore")) {
    for (workers in worker_counts) {
      old <- future::plan(strategy, workers = workers)
      crossprodBlocks(readers[1:workers])  # start the workers before timing
      times[[length(times) + 1]] <- data.frame(plan = strategy, workers = workers, s = best_of(2, f))
      stopifnot(isTRUE(all.equal(crossprodBlocks(readers)[[1]], reference)))
      future::plan(old)
    }
  }
  do.call(rbind, times)
}
in_memory <- timed_by_plan(function() crossprodBlocks(A, block_rows = per_file))
# The files are read by the workers: the session no longer holds A (which
# would also make every fork of a multicore worker copy its page tables).
rm(A)
invisible(gc())
from_files <- timed_by_plan(function() crossprodBlocks(readers))
unlink(dir, recursive = TRUE)
table <- data.frame(plan = in_memory$plan, workers = in_memory$workers,
                    in_memory_s = in_memory$s, files_s = from_files$s)
one <- table[table$workers == 1, ]
table$memory_speedup <- one$in_memory_s[match(table$plan, one$plan)] / table$in_memory_s
table$files_speedup <- one$files_s[match(table$plan, one$plan)] / table$files_s
table$vs_crossprodRcpp <- single / table$files_s
table$vs_base_crossprod <- base / table$files_s

cat(sprintf("\n%.0f x %d, %d files of %.0f rows\n", rows, cols, files_count, per_file))
cat(sprintf("one crossprodRcpp() call: %.2f s; base crossprod(): %.2f s\n\n", single, base))
print(with(table, data.frame(
  plan, workers,
  "in memory s" = sprintf("%.2f", in_memory_s), "speedup" = sprintf("%.2f", memory_speedup),
  "files s" = sprintf("%.2f", files_s), "speedup " = sprintf("%.2f", files_speedup),
  "files vs one call" = sprintf("%.2f", vs_crossprodRcpp),
  "files vs base" = sprintf("%.2f", vs_base_crossprod), check.names = FALSE)), row.names = FALSE)
cat("\nspeedup: against 1 worker of the same plan; 'vs': that time over the files time\n")
