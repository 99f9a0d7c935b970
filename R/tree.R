# The summation tree over block indices, fixed by the number of blocks
# alone: node (level, k) covers blocks k * 2^level + 1 .. (k + 1) * 2^level,
# cut off at the last block; a node whose right half lies past the last
# block is its left half.  Pure functions.

node_first <- function(level, k) k * 2^level + 1

# The smallest h with 2^h >= count, counted in whole numbers: no logarithm
# to round.
tree_height <- function(count) {
  height <- 0
  while (2^height < count) height <- height + 1
  height
}

node_key <- function(level, k) sprintf("%d:%.0f", as.integer(level), k)

# Adds node (level, k)'s value to the partial sums `known` (an environment),
# combining it with its sibling, and on up, as soon as both are there.  The
# value of each node is fixed by the tree alone, whatever the order in which
# nodes arrive.
absorb <- function(known, level, k, value, count, reduction) {
  height <- tree_height(count)
  while (level < height) {
    left <- k %% 2 == 0
    sibling <- if (left) k + 1 else k - 1
    if (left && node_first(level, sibling) > count) {
      level <- level + 1
      k <- k / 2
      next
    }
    key <- node_key(level, sibling)
    other <- known[[key]]
    if (is.null(other)) break
    rm(list = key, envir = known)
    value <- if (left) reduction$combine(value, other$value) else reduction$combine(other$value, value)
    level <- level + 1
    k <- k %/% 2
  }
  assign(node_key(level, k), list(level = level, k = k, value = value), envir = known)
}

# The root's value, once every block has been absorbed.
tree_root <- function(known, count) known[[node_key(tree_height(count), 0)]]$value

# Contiguous runs of the blocks 1 .. count, `runs` of them or fewer, as
# equal as can be with boundaries on multiples of the largest power of two
# that still leaves at least four pieces a run (so that no run is more than
# a quarter longer than another), so that a run sums into fewer whole
# subtrees and sends fewer partial results back.  A data frame of first and
# last block.
block_runs <- function(count, runs) {
  runs <- max(1, min(count, runs))
  step <- 1
  while (ceiling(count / (2 * step)) >= 4 * runs) step <- 2 * step
  pieces <- ceiling(count / step)
  ends <- unique(round(seq_len(runs) * pieces / runs))
  last <- pmin(ends * step, count)
  data.frame(first = c(1, last[-length(last)] + 1), last = last)
}
