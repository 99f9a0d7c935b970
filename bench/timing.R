# What the benchmark scripts share: a call's median time over `reps` runs,
# each after a collection, with `warm` runs first that are not counted
# (they fault in the fresh memory that later runs reuse).
seconds <- function(f, reps = 3, warm = 0) {
  for (i in seq_len(warm)) f()
  median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    t <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t
  }, 0))
}
