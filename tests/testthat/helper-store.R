# What the store's tests share: small matrices and readers that count their
# runs, and the stores that calls leave in tempdir().

stored_matrix <- function(rows = 700, cols = 6) {
  matrix(rnorm(rows * cols), rows, dimnames = list(NULL, paste0("v", seq_len(cols))))
}

# Readers of `A`'s blocks that count their runs, one file of marks each.
counting_readers <- function(A, cuts) {
  blocks <- lapply(seq_len(length(cuts) - 1), function(i) A[seq.int(cuts[i] + 1, cuts[i + 1]), , drop = FALSE])
  counting_frame_readers(blocks, envir = parent.frame())
}

# Readers of the blocks in the list `parts`, counting their runs.
counting_frame_readers <- function(parts, envir = parent.frame()) {
  files <- vapply(seq_along(parts), function(i) tempfile(fileext = ".rds"), "")
  counts <- sub("rds$", "runs", files)
  for (i in seq_along(files)) saveRDS(parts[[i]], files[i])
  withr::defer(unlink(c(files, counts)), envir = envir)
  readers <- lapply(seq_along(files), function(i) {
    file <- files[i]
    count <- counts[i]
    function() {
      cat("x", file = count, append = TRUE)
      readRDS(file)
    }
  })
  runs <- function() {
    vapply(counts, function(f) if (file.exists(f)) file.size(f) else 0, 0, USE.NAMES = FALSE)
  }
  list(readers = readers, runs = runs, reset = function() unlink(counts))
}

call_stores <- function() list.files(tempdir(), pattern = "^trelmora-store-")
