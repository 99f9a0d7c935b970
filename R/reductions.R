# What a reduction over row blocks does with one block and with two partial
# results.  Futures carry a reduction's name only and look it up where they
# run, in the installed package.
reductions <- new.env(parent = emptyenv())

# leaf(x, y, params): the value of a block, x (and for two sources y) a view
# list(A, first, count) of rows first + 1 .. first + count of the matrix A,
# read in place, and params what the call gave the reduction (NULL if
# nothing).  combine(left, right): two partial results merged, `left`
# covering the lower block indices.
register_reduction <- function(name, leaf, combine) {
  assign(name, list(leaf = leaf, combine = combine), envir = reductions)
  invisible(name)
}

reduction <- function(name) get(name, envir = reductions, inherits = FALSE)

add <- function(left, right) left + right

register_reduction("crossprod",
  leaf = function(x, y, params) .Call(trelmora_crossprodRowsRcpp, x$A, x$first, x$count)[[1L]],
  combine = add)

register_reduction("crossprod_pair",
  leaf = function(x, y, params) .Call(trelmora_crossprodPairRcpp, x$A, x$first, y$A, y$first, x$count),
  combine = add)
