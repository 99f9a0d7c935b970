# The reduce loop: the blocks cut into runs along the summation tree, each
# run a future handed to whichever worker is free, every future in flight
# polled, and the runs' partial results merged along the same tree as they
# arrive.

# Batch schedulers (whose plans claim a hundred workers or unbounded ones)
# get at most this many futures at a time: each job costs seconds to submit
# and start.
scheduler_futures <- 16L

check_scheduling <- function(scheduling) {
  if (!is.numeric(scheduling) || length(scheduling) != 1 || is.na(scheduling) || scheduling < 1) {
    stop("scheduling must be a single number of at least 1 (Inf: one future per block)", call. = FALSE)
  }
}

# The runs, how many of them may be in flight, and whether the plan
# evaluates them in this session.  A plan gets `scheduling`
# runs per worker (Inf: one per block), a scheduler at most 16 jobs at a
# time, and a matrix that futures carry is cut so that none carries more
# than a chunk.  `futures`, for the tests, sets the number of runs.
plan_runs <- function(source, scheduling, futures = NULL) {
  workers <- future::nbrOfWorkers()
  strategy <- future::plan("next")
  scheduler <- is.infinite(workers) || inherits(strategy, "batchtools_template")
  in_flight <- if (scheduler) min(workers, scheduler_futures) else max(1, workers)
  wanted <- if (!is.null(futures)) futures else if (is.infinite(scheduling)) source$count else
    ceiling(in_flight * scheduling)
  for (side in source$sides) {
    if (side$kind == "rows") wanted <- max(wanted, ceiling(source$count / blocks_per_chunk(side)))
  }
  list(runs = block_runs(source$count, wanted), in_flight = as.integer(in_flight),
       in_session = inherits(strategy, "uniprocess"))
}

# The reduction of the blocks of `blocks` (and, row-aligned with them, of
# `y`) along the tree; `params` goes to every leaf.  With `signature`, a
# list of the value and block 1's signature.
reduce_blocks <- function(blocks, block_rows, reduction_name, scheduling = 1, futures = NULL,
                          y = NULL, params = NULL, signature = FALSE) {
  check_scheduling(scheduling)
  source <- blocks_source(blocks, y, block_rows)
  reducer <- reduction(reduction_name)
  wait_for_abandoned()
  sizing <- plan_runs(source, scheduling, futures)
  runs <- sizing$runs
  progress <- progressr::progressor(steps = source$count)
  kinds <- vapply(source$sides, `[[`, "", "kind")
  seeds <- list()
  if (any(kinds == "functions")) {
    # one draw for the call, whatever the plan and the number of sides
    streams <- block_seeds(source$count * length(kinds))
    for (i in seq_along(kinds)) seeds[[names(kinds)[i]]] <- streams[(i - 1) * source$count + seq_len(source$count)]
  }
  # a backend that runs jobs in this process may leave its own generator
  # state behind: the call is to have drawn what it drew above, whatever
  # the plan
  generator <- save_generator()
  on.exit(restore_generator(generator), add = TRUE)
  # released on any exit: the handler reads `keys` as it is then, so that an
  # interrupt between two holds leaves nothing held
  keys <- list()
  on.exit(for (key in keys) release_matrix(key), add = TRUE)
  for (name in names(kinds)[kinds == "held"]) {
    keys[[name]] <- hold_matrix(source$sides[[name]]$matrix)
  }
  readers_globals <- readers_globals_finder()
  futures <- vector("list", nrow(runs))
  started <- runs$first  # the block each run's worker is on, as far as it has said
  outcome <- "error"
  on.exit(settle_futures(futures, runs, outcome), add = TRUE)
  merge <- run_merger(source, runs, reducer)
  launched <- 0L
  # a worker's failure may show when its future is polled or when its value
  # is taken; a block's own errors come back in its run's value, so any error
  # here is the worker's or its backend's
  failed <- function(i, e) {
    remove_batch_registry(futures[[i]])
    # Ctrl-C reaches a run evaluated in this session inside its future: it
    # is the caller's interrupt (a worker's "interrupt" may be its death)
    if (sizing$in_session && inherits(e, "FutureInterruptError")) interrupt_caller()
    stop(worker_failed(started[i], e))
  }
  poll <- function(i) {
    tryCatch(future::resolved(futures[[i]], timeout = 0), error = function(e) failed(i, e))
  }
  withCallingHandlers({
    while (!merge$done()) {
      out <- which(!vapply(futures, is.null, NA))
      done <- out[vapply(out, poll, NA)]
      # what has finished is taken first, so that a failure stops the call
      # before another run is launched
      for (i in done) {
        result <- tryCatch(future::value(futures[[i]]), error = function(e) failed(i, e))
        futures[i] <- list(NULL)
        merge$take(i, result)
        result <- NULL
      }
      running <- length(out) - length(done)
      while (launched < nrow(runs) && running < sizing$in_flight) {
        launched <- launched + 1L
        job <- run_job(source, runs$first[launched], runs$last[launched], keys, seeds, params)
        # known before it is launched, so that none runs on that this call
        # cannot stop or name
        suspendInterrupts(futures[[launched]] <- run_future(job, reduction_name, progress,
                                                            readers_globals))
        job <- NULL
        launch_future(futures[[launched]], runs$first[launched], sizing$in_session)
        # the session's copy of a run's rows goes as soon as the future has them
        if (any(kinds == "rows")) let_go_of_rows(futures[[launched]])
        running <- running + 1L
      }
      if (length(done) == 0) Sys.sleep(0.005)
    }
  }, trelmora_block_started = function(c) {
    run <- findInterval(c$block, runs$first)
    if (run >= 1 && c$block > started[run]) started[run] <<- c$block
  }, interrupt = function(i) outcome <<- "interrupt")
  outcome <- "done"
  if (signature) list(value = merge$result(), signature = merge$signature()) else merge$result()
}

# Takes the runs' results into the session's partial sums, in any order.
# Block 1's signature (known at the start for a matrix or a list, from its
# run for readers) is what every run's blocks are held against; a run that
# arrives before it waits.
run_merger <- function(source, runs, reducer) {
  known <- new.env(parent = emptyenv())
  first <- source$signature
  waiting <- list()
  taken <- 0L
  absorb_run <- function(i, result) {
    err <- signature_error(runs$first[i], result$signature, first)
    if (is.null(err) && !is.null(result$mismatch)) {
      err <- signature_error(result$mismatch$index, result$mismatch$signature, first)
    }
    if (!is.null(err)) stop(err)
    for (piece in result$pieces) absorb(known, piece$level, piece$k, piece$value, source$count, reducer)
    taken <<- taken + 1L
  }
  list(
    take = function(i, result) {
      if (!is.null(result$error)) stop(result$error)
      if (is.null(first) && runs$first[i] == 1) first <<- result$signature
      if (is.null(first)) {
        waiting[[as.character(i)]] <<- result
        return(invisible())
      }
      absorb_run(i, result)
      for (j in names(waiting)) {
        absorb_run(as.integer(j), waiting[[j]])
        waiting[[j]] <<- NULL
      }
    },
    done = function() taken == nrow(runs),
    result = function() tree_root(known, source$count),
    signature = function() first
  )
}

# A launched future keeps its globals until its value is in: for a run's
# rows, a copy the session need not hold, since the future has sent or
# written them when it was launched.  The copy is then collected at once (a
# young object: the quick collection finds it): left to R's collector, such
# copies pile up to most of the matrix's size before it runs.
let_go_of_rows <- function(f) {
  if (is.environment(f) && !is.null(f$globals) && !inherits(f, c("SequentialFuture", "MulticoreFuture"))) {
    f$globals <- NULL
    invisible(gc(verbose = FALSE, full = FALSE))
  }
}
