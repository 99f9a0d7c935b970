# A block read from a file of raw doubles, the fastest form to read back
# (readBin() is one copy).  Made in the global environment, so that the
# function carries its file name and extents and nothing else.  The blocks
# bench sources this file too.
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
environment(raw_reader) <- globalenv()
