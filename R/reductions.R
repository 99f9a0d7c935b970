# What a reduction over row blocks does with one block and with two partial
# results.  Futures carry a reduction's name only and look it up where they
# run, in the installed package.
reductions <- new.env(parent = emptyenv())

# leaf(A, first, count): the value of rows first + 1 .. first + count of the
# matrix A, read in place.  combine(left, right): two partial results
# merged, `left` covering the lower block indices.
register_reduction <- function(name, leaf, combine) {
  assign(name, list(leaf = leaf, combine = combine), envir = reductions)
  invisible(name)
}

reduction <- function(name) get(name, envir = reductions, inherits = FALSE)

register_reduction("crossprod",
  leaf = function(A, first, count) .Call(trelmora_crossprodRowsRcpp, A, first, count)[[1L]],
  combine = function(left, right) left + right)
