# The runs' results merged along the summation tree, in any order.

# Takes the runs' results into the session's partial sums, in any order, as
# soon as they arrive, so that the session keeps only what the tree still
# needs.  Every block's signature is held against block 1's (known at the
# start for a matrix or a list, from its run for readers); until block 1's
# is known, runs alike are merged and their signatures kept, and a run
# unlike them is kept whole, to be judged when block 1's arrives.
run_merger <- function(source, reducer) {
  known <- new.env(parent = emptyenv())
  first <- source$signature
  unchecked <- list()
  unlike <- list()
  merged_signature <- NULL
  blocks_taken <- 0
  check <- function(index, result) {
    err <- signature_error(index, result$signature, first)
    if (is.null(err) && !is.null(result$mismatch)) {
      err <- signature_error(result$mismatch$index, result$mismatch$signature, first)
    }
    if (!is.null(err)) stop(err)
  }
  absorb_run <- function(result) {
    for (piece in result$pieces) absorb(known, piece$level, piece$k, piece$value, source$count, reducer)
    blocks_taken <<- blocks_taken + result$blocks
  }
  list(
    take = function(index, result) {
      if (!is.null(result$error)) stop(result$error)
      if (is.null(first) && index == 1) first <<- result$signature
      if (!is.null(first)) {
        check(index, result)
        absorb_run(result)
        for (earlier in unchecked) check(earlier$index, earlier)
        for (earlier in unlike) {
          check(earlier$index, earlier)
          absorb_run(earlier)
        }
        unchecked <<- unlike <<- list()
        return(invisible())
      }
      if (!is.null(result$mismatch)) {
        # an error once block 1 is known, whatever its signature
        unchecked[[length(unchecked) + 1]] <<- c(result[c("signature", "mismatch")], index = index)
        blocks_taken <<- blocks_taken + result$blocks
      } else if (is.null(merged_signature) || identical(result$signature, merged_signature)) {
        merged_signature <<- result$signature
        unchecked[[length(unchecked) + 1]] <<- list(signature = result$signature, index = index)
        absorb_run(result)
      } else {
        unlike[[length(unlike) + 1]] <<- c(result, index = index)
      }
    },
    # a run kept whole counts once it is merged; block 1's run always is,
    # and then every run kept is judged
    done = function() blocks_taken >= source$count,
    result = function() tree_root(known, source$count),
    signature = function() first
  )
}
