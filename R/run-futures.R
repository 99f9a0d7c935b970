# A pass's runs as futures: launched as workers free up, polled, their
# results merged as they arrive.

# Runs `runs` as futures, at most shape$in_flight at a time, polling those
# in flight, and gives back what each run's blocks cost where they ran.
run_futures <- function(blocks, runs, shape, reduction_name, params, progress, merge) {
  collect_before_forking()
  futures <- vector("list", nrow(runs))
  started <- runs$first  # the block each run's worker is on, as far as it has said
  work <- numeric()
  # the seconds spent giving futures the rows they carry or writing them to
  # the store, which shipping_seconds() counts apart from what a future costs
  shipped <- 0
  # whether a run was a worker's first since it loaded the package
  fresh <- FALSE
  outcome <- "error"
  on.exit(settle_futures(futures, runs, outcome), add = TRUE)
  live <- integer()
  launched <- 0L
  in_session <- shape$in_session
  # a worker's failure may show when its future is polled or when its value
  # is taken; a block's own errors come back in its run's value, so any error
  # here is the worker's or its backend's
  failed <- function(i, e) {
    remove_batch_registry(futures[[i]])
    # Ctrl-C reaches a run evaluated in this session inside its future: it
    # is the caller's interrupt (a worker's "interrupt" may be its death)
    if (in_session && inherits(e, "FutureInterruptError")) interrupt_caller()
    stop(worker_failed(started[i], e))
  }
  poll <- function(i) {
    tryCatch(future::resolved(futures[[i]], timeout = 0), error = function(e) failed(i, e))
  }
  pause <- poll_pause(shape)
  withCallingHandlers({
    while (!merge$done()) {
      done <- live[vapply(live, poll, NA)]
      # what has finished is taken first, so that a failure stops the call
      # before another run is launched
      for (i in done) {
        result <- tryCatch(future::value(futures[[i]]), error = function(e) failed(i, e))
        futures[i] <- list(NULL)
        work <- c(work, result$seconds)
        fresh <- fresh || isTRUE(result$fresh)
        merge$take(runs$first[i], result)
        result <- NULL
      }
      live <- setdiff(live, done)
      while (launched < nrow(runs) && length(live) < shape$in_flight) {
        launched <- launched + 1L
        shipped <- shipped + store_held_blocks(blocks, runs$first[launched], runs$last[launched])
        job <- run_job(blocks, runs$first[launched], runs$last[launched], params)
        carries_rows <- any(vapply(job$sides, function(side) side$kind == "rows", NA))
        launching <- proc.time()[["elapsed"]]
        # known before it is launched, so that none runs on that this call
        # cannot stop or name
        suspendInterrupts(futures[[launched]] <- run_future(job, reduction_name, progress,
                                                            blocks$readers_globals))
        job <- NULL
        launch_future(futures[[launched]], runs$first[launched], in_session)
        if (carries_rows) shipped <- shipped + proc.time()[["elapsed"]] - launching
        # the session's copy of a run's rows goes as soon as the future has them
        if (carries_rows) let_go_of_rows(futures[[launched]])
        live <- c(live, launched)
      }
      pause(length(done) > 0, length(live))
    }
  }, trelmora_block_started = function(c) {
    if (!identical(c$call_id, blocks$call)) return()
    run <- findInterval(c$block, runs$first)
    if (run >= 1 && c$block > started[run]) started[run] <<- c$block
  }, interrupt = function(i) outcome <<- "interrupt")
  outcome <- "done"
  attr(work, "shipped") <- shipped
  attr(work, "fresh") <- fresh
  work
}

# A session that has had mirai's workers may hold their connections (of
# nanonext's) as garbage: collected in a fork, their finalizers kill it
# with an illegal instruction.  The session collects them itself, once
# after each change of the plan to forks.
forking <- new.env(parent = emptyenv())

collect_before_forking <- function() {
  plan <- future::plan("next")
  if (!inherits(plan, "multicore") || !isNamespaceLoaded("nanonext") || identical(forking$plan, plan)) {
    return(invisible())
  }
  invisible(gc(verbose = FALSE))
  forking$plan <- plan
}

# Whether the plan's futures are evaluated in this session (sequential, a
# one-worker plan, multicore where forks are off): then an interrupt must
# reach them, and no message to a worker can be cut short.
plan_runs_in_session <- function() {
  plan_evaluates_here() || inherits(future::plan("next"), "uniprocess")
}

# Whether the plan's backend evaluates its futures in this very process, in
# its memory (the batch backends descend from the sequential one, but run
# their jobs from files, in R processes of their own).
plan_evaluates_here <- function() {
  backend <- tryCatch(future::plan("backend"), error = function(e) NULL)
  inherits(backend, "SequentialFutureBackend") && !inherits(backend, "BatchtoolsFutureBackend")
}

# Between two turns of the poll loop: a local plan is polled every 5 ms; a
# scheduler, each of whose polls is a query to it, less and less often while
# nothing finishes, so that it gets a few queries a second at most.
poll_pause <- function(shape) {
  if (!shape$scheduler) return(function(progressed, live) if (!progressed) Sys.sleep(0.005))
  wait <- 0.1
  function(progressed, live) {
    if (progressed) {
      wait <<- 0.1
      return(invisible())
    }
    Sys.sleep(wait)
    wait <<- min(wait * 1.5, max(2, live / 2))
  }
}

# A launched future that carries a run's rows keeps its globals, and so a
# copy of them, until its value is in: a copy the session need not hold,
# since the future has sent or written them when it was launched.  The copy
# is then collected at once (a young object: the quick collection finds
# it): left to R's collector, such copies pile up to most of the matrix's
# size before it runs.
let_go_of_rows <- function(f) {
  if (!inherits(f, c("SequentialFuture", "MulticoreFuture"))) {
    f$globals <- NULL
    invisible(gc(verbose = FALSE, full = FALSE))
  }
}
