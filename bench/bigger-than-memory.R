# Data bigger than the memory the session may use: bench/bigger-than-memory.sh
# runs this R under an address-space limit (ulimit -v) and gives it readers
# whose blocks add up to 1.5 times the limit.  The whole matrix cannot be
# allocated here (checked first); covBlocks() reads each block once, and
# prcompBlocks() keeps the blocks in the call's store (on disk, in the page
# cache) and reads them back every pass.  Printed: the times, the passes,
# each reader's runs, the session's peak resident memory, and the leading
# standard deviations against those of the exact covariance.
suppressPackageStartupMessages(library(trelmora))
limit <- as.numeric(Sys.getenv("LIMIT_BYTES"))
cols <- 256
rows <- 62500
blocks <- ceiling(1.5 * limit / (8 * rows * cols))
total <- 8 * rows * cols * blocks

peak_mb <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

held <- tryCatch({
  matrix(0, rows * blocks, cols)
  "allocated"
}, error = function(e) conditionMessage(e))
cat(sprintf("limit %.2f GB of address space; the data: %d blocks of %d x %d, %.2f GB\n",
            limit / 2^30, blocks, rows, cols, total / 2^30))
cat(sprintf("the whole matrix held here: %s\n", held))
if (identical(held, "allocated")) stop("the limit does not bite: the whole matrix was allocated")

# Each block made from its own seed: five strong directions and noise.
set.seed(1)
directions <- matrix(rnorm(cols * 5), cols) %*% diag(c(30, 20, 12, 8, 5))
counts <- tempfile("runs")
dir.create(counts)
readers <- lapply(seq_len(blocks), function(i) {
  function() {
    cat("", file = file.path(counts, sprintf("%d-%s", i, basename(tempfile()))))
    set.seed(1000 + i)
    matrix(rnorm(rows * 5), rows) %*% t(directions) + matrix(rnorm(rows * cols), rows)
  }
})
reader_runs <- function() {
  seen <- sub("-.*", "", list.files(counts))
  unlink(list.files(counts, full.names = TRUE))
  range(tabulate(as.integer(seen), blocks))
}

timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

cov <- timed(covBlocks(readers))
runs <- reader_runs()
cat(sprintf("covBlocks():    %6.1f s, reader runs per block %d-%d, peak resident %.0f MB\n",
            cov$seconds, runs[1], runs[2], peak_mb()))
exact <- sqrt(eigen(cov$value, symmetric = TRUE, only.values = TRUE)$values[1:3])

pca <- timed(prcompBlocks(readers, k = 3))
runs <- reader_runs()
cat(sprintf("prcompBlocks(): %6.1f s, %d passes, reader runs per block %d-%d, peak resident %.0f MB\n",
            pca$seconds, pca$value$passes, runs[1], runs[2], peak_mb()))
cat(sprintf("  sdev %s; largest relative difference from the exact covariance's: %.1e\n",
            paste(sprintf("%.4f", pca$value$sdev), collapse = ", "),
            max(abs(pca$value$sdev - exact) / exact)))
cat(sprintf("  the session's peak resident memory is %.1f%% of the data\n", 100 * peak_mb() * 2^20 / total))
