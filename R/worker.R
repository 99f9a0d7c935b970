# What runs where a future runs: a run's blocks made, reduced and summed
# along the tree into its whole subtrees.

# Says which block a worker starts, as the future's immediate condition, so
# that the session can name the block of a worker that dies.
announce_block <- function(index) {
  signalCondition(structure(class = c("trelmora_block_started", "immediateCondition", "condition"),
                            list(message = "", call = NULL, block = index)))
}

# The run's pieces (whole subtrees), the signature of its first block, and
# where a later block's signature differs from that, the first such block
# (the session, which knows block 1's, words the error).  A failure is
# returned, not raised, so that every backend treats the job as done and
# removes what it kept for it.
run_blocks <- function(job, reduction_name, progress) {
  reducer <- reduction(reduction_name)
  known <- new.env(parent = emptyenv())
  first <- NULL
  mismatch <- NULL
  failure <- tryCatch({
    for (index in seq(job$first, job$last)) {
      announce_block(index)
      made <- block_value(job, index, reducer)
      if (is.null(first)) first <- made$signature
      if (!identical(made$signature, first)) {
        mismatch <- list(index = index, signature = made$signature)
        break
      }
      absorb(known, 0, index - 1, made$value, job$count, reducer)
      progress()
    }
    NULL
  }, error = function(e) e)
  if (!is.null(failure)) return(list(error = failure))
  list(signature = first, mismatch = mismatch, pieces = unname(mget(ls(known), envir = known)))
}

# Block `index` made and reduced, with its signature.  A failure of the
# reader or of the reduction is an error naming the block, even one that
# names blocks itself (a reader that reduces blocks of its own).
block_value <- function(job, index, reducer) {
  named <- function(expr) tryCatch(expr, error = function(e) stop(block_failed(index, e)))
  if (job$kind %in% c("held", "rows")) {
    A <- if (job$kind == "held") held_matrix(job$key) else job$matrix
    start <- (index - 1) * job$block_rows
    count <- min(job$block_rows, job$rows - start)
    offset <- if (job$kind == "rows") job$offset else 0
    return(list(signature = block_signature(A), value = named(reducer$leaf(A, start - offset, count))))
  }
  at <- index - job$first + 1
  block <- job$blocks[[at]]
  if (is.function(block)) {
    block <- named(if (is.null(job$seeds)) block() else with_stream(job$seeds[[at]], block))
  }
  check_block(block, index)
  list(signature = block_signature(block), value = named(reducer$leaf(block, 0, nrow(block))))
}
