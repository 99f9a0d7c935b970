# The engine, in two steps.  prepare_blocks() does once per call what every
# pass shares: the source cut and checked, its matrices held, the readers'
# random-number streams drawn, the call's block store made where its
# blocks are to be read from one (see store.R).  run_pass() runs one
# reduction over what was prepared: in this session where the plan's
# futures would cost more than the products (pass-costs.R), otherwise as
# runs of blocks, one future each, handed to whichever worker is free
# (run-futures.R) and merged along the summation tree as they arrive
# (merge-runs.R).

# Batch schedulers (whose plans claim a hundred workers or unbounded ones)
# get at most this many futures at a time: each job costs seconds to submit
# and start.
scheduler_futures <- 16L

# `scheduling` as future.apply takes it: TRUE is 1, FALSE is Inf, 0 one
# future for all blocks.
check_scheduling <- function(scheduling) {
  if (is.logical(scheduling) && length(scheduling) == 1 && !is.na(scheduling)) {
    return(if (scheduling) 1 else Inf)
  }
  if (!is.numeric(scheduling) || length(scheduling) != 1 || is.na(scheduling) || scheduling < 0) {
    stop("scheduling must be a single number of at least 0, TRUE or FALSE (Inf or FALSE: one future per block)",
         call. = FALSE)
  }
  as.double(scheduling)
}

# What the plan offers: how many futures may be in flight, whether it is a
# batch scheduler, and whether its futures run on this machine (where a
# pass may run in this session instead, since the data are the same).
plan_shape <- function() {
  workers <- future::nbrOfWorkers()
  strategy <- future::plan("next")
  scheduler <- is.infinite(workers) || inherits(strategy, "batchtools_template")
  local <- !scheduler && (inherits(strategy, c("multicore", "multisession", "uniprocess")) ||
                            any(grepl("^mirai_", class(strategy))))
  list(in_flight = as.integer(if (scheduler) min(workers, scheduler_futures) else max(1, workers)),
       scheduler = scheduler, local = local, in_session = plan_runs_in_session())
}

# The runs of a pass, a data frame of first and last blocks: `scheduling`
# runs per worker (Inf: one per block, 0: one in all), and no run carrying
# more than a chunk of a matrix that futures carry (none does of a side
# the call's store holds: `stores`).  `futures`, for the tests, sets the number of runs.
plan_runs <- function(source, scheduling, futures = NULL, in_flight = plan_shape()$in_flight,
                      stores = list()) {
  wanted <- if (!is.null(futures)) futures else if (is.infinite(scheduling)) source$count else
    max(1, ceiling(in_flight * scheduling))
  chunk <- blocks_per_chunk(source, names(stores))
  runs <- block_runs(source$count, max(wanted, ceiling(source$count / chunk)))
  # block_runs() evens runs out on tree-aligned boundaries, which may leave
  # one a little longer than asked: the chunk is a bound
  while (max(runs$last - runs$first + 1) > chunk) runs <- block_runs(source$count, nrow(runs) + 1)
  runs
}

# Prepares `blocks` (an environment made by the caller, so that whatever is
# held is released by the caller's own exit, however early) for passes of
# any reduction.  `again`: the call reads its blocks more than once, so
# that readers' blocks are kept in the call's store by the first pass that
# reads them (a call of one pass keeps nothing).
prepare_blocks <- function(blocks, x, y = NULL, block_rows = NULL, scheduling = 1, futures = NULL,
                           form = "matrix", again = FALSE, passes = 1, exact = TRUE) {
  calling_session()
  scheduling <- check_scheduling(scheduling)
  source <- blocks_source(x, y, block_rows, form)
  wait_for_abandoned()
  blocks$source <- source
  blocks$progress <- call_progress(source$count, passes, exact)
  blocks$scheduling <- scheduling
  blocks$futures <- futures
  blocks$call <- new_call_id()
  kinds <- vapply(source$sides, `[[`, "", "kind")
  blocks$seeds <- list()
  if (any(kinds == "functions")) {
    # one draw for the call, whatever the plan, the number of sides and of
    # passes: every pass gives each reader the same stream
    streams <- block_seeds(source$count * length(kinds))
    for (i in seq_along(kinds)) {
      blocks$seeds[[names(kinds)[i]]] <- streams[(i - 1) * source$count + seq_len(source$count)]
    }
  }
  # every matrix is held, so that a pass can run in this session whatever
  # the plan; a hold is a reference, not a copy
  blocks$keys <- list()
  for (name in names(kinds)[kinds %in% c("held", "rows")]) {
    blocks$keys[[name]] <- hold_matrix(source$sides[[name]]$matrix)
  }
  blocks$readers_globals <- readers_globals_finder()
  blocks$costs <- list()
  # the sides a store of the call's own keeps: a held matrix that workers
  # would otherwise receive over their connections, and readers read again
  blocks$stores <- list()
  kept <- names(kinds)[kinds == "rows" | (again & kinds == "functions")]
  # a data frame's columns are kept where the store keeps each as it is
  if (form == "frame") kept <- kept[vapply(kept, function(name) frame_storable(source$sides[[name]]$matrix), NA)]
  parent <- if (length(kept)) call_store_parent()
  if (!is.null(parent)) {
    new_call_store(blocks, parent)
    for (name in kept) {
      dir <- file.path(blocks$store_dir, name)
      dir.create(dir)
      blocks$stores[[name]] <- if (kinds[[name]] == "rows") {
        # a held matrix's blocks are written as the runs that read them are
        # launched (see store_held_blocks())
        matrix <- source$sides[[name]]$matrix
        list(dir = dir, state = "held", cols = ncol(matrix), names = colnames(matrix))
      } else {
        list(dir = dir, state = "writing")
      }
    }
    blocks$written <- logical(source$count)
  }
  invisible(blocks)
}

# Releases what prepare_blocks() held, the call's store included; safe on a
# part-prepared one.  Called on the exit of the call's function, where
# returnValue() tells whether that function is returning or was stopped.
# A Ctrl-C while it runs waits until all is released (it would otherwise
# end the exit's code there, and leave the store behind), and the progress
# bar, whose handlers are the user's, is finished last.
close_blocks <- function(blocks) {
  stopped <- new.env()
  filled <- !identical(returnValue(stopped), stopped)
  suspendInterrupts({
    for (key in blocks$keys) release_matrix(key)
    blocks$keys <- list()
    if (!is.null(blocks$store_dir)) unlink(blocks$store_dir, recursive = TRUE)
    blocks$store_dir <- NULL
    blocks$stores <- list()
    blocks$written <- NULL
    forget_columns_plans()
  })
  progress <- blocks$progress
  blocks$progress <- NULL
  finish_progress(progress, filled)
  invisible()
}

# Blocks first .. last of the held matrices written to the call's store by
# this session, once per call, just before the first future that reads
# them is launched: the workers compute the first runs while the session
# writes the next.  Gives the seconds it took, from which the session
# learns how fast it writes.
store_held_blocks <- function(blocks, first, last) {
  if (!any(vapply(blocks$stores, function(store) store$state == "held", NA))) return(0)
  bytes <- 0
  started <- proc.time()[["elapsed"]]
  on.exit(remember_store_write(bytes, proc.time()[["elapsed"]] - started))
  for (i in seq(first, last)) {
    if (blocks$written[i]) next
    for (name in names(blocks$stores)) {
      store <- blocks$stores[[name]]
      if (store$state != "held") next
      side <- blocks$source$sides[[name]]
      rows <- side$cuts[i + 1] - side$cuts[i]
      tryCatch(if (side$form == "frame") {
        store_write_frame(store$dir, i, side$matrix, seq.int(side$cuts[i] + 1, length.out = rows))
      } else {
        store_write(store$dir, i, side$matrix, side$cuts[i], rows)
      }, error = function(e) stop(block_failed(i, e)))
      bytes <- bytes + side$row_bytes * rows
    }
    blocks$written[i] <- TRUE
  }
  proc.time()[["elapsed"]] - started
}

# Once a pass that wrote readers' blocks has ended, every block is in the
# store, of block 1's columns (which `signature` gives, of both sides where
# there are two): later passes read them from there.
stored_by_pass <- function(blocks, signature) {
  for (name in names(blocks$stores)) {
    store <- blocks$stores[[name]]
    if (store$state != "writing") next
    side <- if (is.null(signature$cols)) signature[[name]] else signature
    blocks$stores[[name]] <- list(dir = store$dir, state = "stored", cols = side$cols, names = side$names)
  }
}

# One reduction over prepared blocks; with `signature`, a list of the value
# and block 1's signature.
run_pass <- function(blocks, reduction_name, params = NULL, signature = FALSE) {
  source <- blocks$source
  merge <- run_merger(source, reduction(reduction_name))
  progress <- pass_progress(blocks$progress)
  # a backend that runs jobs in this process may leave its own generator
  # state behind: the call is to have drawn what it drew when it was
  # prepared, whatever the plan
  generator <- save_generator()
  on.exit(restore_generator(generator), add = TRUE)
  shape <- plan_shape()
  here <- function(first, last) {
    job <- run_job(blocks, first, last, params, in_session = TRUE)
    merge$take(first, run_blocks(job, reduction_name, progress))
  }
  finish <- function() {
    stored_by_pass(blocks, merge$signature())
    if (signature) list(value = merge$result(), signature = merge$signature()) else merge$result()
  }
  if (is.null(blocks$futures) && shape$in_session) {
    # the plan's futures would run here anyway: a plain loop over the blocks
    here(1, source$count)
    return(finish())
  }
  # what a whole pass of this reduction has cost: `session` here, `futures`
  # on the plan's futures (`runs` of them, whose blocks took `work`), and
  # which ran `last` (`estimated`: `session` is block 1's times the blocks,
  # or was measured when it may have paid for what the next pass will not;
  # `penalty`: what a pass on forks added to the pass after it); NULL where
  # not yet seen
  cost <- blocks$costs[[reduction_name]]
  if (is.null(cost)) cost <- list()
  first <- 1
  probed <- 0
  # what a block costs here, with block 1, to choose between this session
  # and the plan's futures for the others: before the call has seen either,
  # and once more where block 1's first estimate (which may have paid for
  # what the others would not) is all that speaks for this session against
  # cheaper futures, rather than a whole pass here to measure it
  unseen <- is.null(cost$session) && is.null(cost$futures)
  doubted <- isTRUE(cost$estimated) && is.null(cost$after_forks) && !is.null(cost$futures) &&
    cost$futures < cost$session
  if ((unseen || doubted) && is.null(blocks$futures) && !shape$in_session && shape$local && source$count > 1 &&
      source_in_session(blocks)) {
    started <- proc.time()[["elapsed"]]
    here(1, 1)
    # the elapsed clock counts whole milliseconds: a block it measures as
    # 0 s took up to one, and a pass of such blocks is not free
    probed <- max(0.001, proc.time()[["elapsed"]] - started)
    cost$session <- probed * rows_over_first(blocks)
    cost$estimated <- unseen
    first <- 2
  }
  runs <- pass_runs(blocks, shape, cost, first)
  started <- proc.time()[["elapsed"]]
  if (is.null(runs)) {
    if (first <= source$count) here(first, source$count)
    cost$session <- proc.time()[["elapsed"]] - started + probed
    # right after forked workers have run, this session first faults in
    # again every page they shared (its next pass does not): measured then,
    # its cost is to be measured once more before it is trusted, and the
    # difference is what a pass on forks costs the pass after it
    after_forks <- isTRUE(blocks$forked)
    if (after_forks) cost$after_forks <- cost$session
    if (!after_forks && !is.null(cost$after_forks)) {
      cost$penalty <- max(0, cost$after_forks - cost$session)
      remember_penalty(shape, cost$penalty)
      cost$after_forks <- NULL
    }
    cost$estimated <- after_forks
    cost$last <- "session"
  } else {
    work <- run_futures(blocks, runs, shape, reduction_name, params, progress, merge)
    elapsed <- proc.time()[["elapsed"]] - started
    # what this session would have taken for the same blocks, where known
    here_too <- if (!is.null(cost$session)) cost$session - probed
    remember_plan(shape, work, elapsed - attr(work, "shipped"), nrow(runs), here_too)
    cost$futures <- elapsed + probed
    cost$runs <- nrow(runs)
    # what the workers' blocks took: where this session's cost is not
    # known, an upper bound of it (workers share the memory's bandwidth)
    cost$work <- sum(work)
    cost$last <- "futures"
  }
  # whether this pass ran on forks, for the next pass whatever its
  # reduction, and across a reset of what passes have cost
  blocks$forked <- !is.null(runs) && inherits(future::plan("next"), "multicore")
  blocks$costs[[reduction_name]] <- cost
  finish()
}

# Counts calls, so that a worker's announcements are known as this call's
# and not a nested call's (a reader that reduces blocks of its own).
calls <- new.env(parent = emptyenv())

new_call_id <- function() {
  calls$count <- if (is.null(calls$count)) 1 else calls$count + 1
  sprintf("%d-%.0f", Sys.getpid(), calls$count)
}

# The reduction of `blocks` in one pass, prepared and released here.
reduce_blocks <- function(blocks, block_rows, reduction_name, scheduling = 1, futures = NULL,
                          y = NULL, params = NULL, signature = FALSE) {
  prepared <- new.env(parent = emptyenv())
  on.exit(close_blocks(prepared), add = TRUE)
  prepare_blocks(prepared, blocks, y, block_rows, scheduling, futures)
  run_pass(prepared, reduction_name, params, signature)
}
