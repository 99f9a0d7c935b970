# The engine, in two steps.  prepare_blocks() does once per call what every
# pass shares: the source cut and checked, its matrices held, the readers'
# random-number streams drawn, the call's block store made where its
# blocks are to be read from one (see store.R).  run_pass() runs one
# reduction over what was prepared: in this session where the plan's
# futures would cost more than the products, otherwise as runs of blocks,
# one future each, handed to whichever worker is free and merged along the
# summation tree as they arrive.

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
                           form = "matrix", again = FALSE) {
  scheduling <- check_scheduling(scheduling)
  source <- blocks_source(x, y, block_rows, form)
  wait_for_abandoned()
  blocks$source <- source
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
    blocks$store_dir <- new_call_store(parent)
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
# part-prepared one.
close_blocks <- function(blocks) {
  for (key in blocks$keys) release_matrix(key)
  blocks$keys <- list()
  if (!is.null(blocks$store_dir)) unlink(blocks$store_dir, recursive = TRUE)
  blocks$store_dir <- NULL
  blocks$stores <- list()
  blocks$written <- NULL
  invisible()
}

# Blocks first .. last of the held matrices written to the call's store by
# this session, once per call, just before the first future that reads
# them is launched: the workers compute the first runs while the session
# writes the next.
store_held_blocks <- function(blocks, first, last) {
  if (!any(vapply(blocks$stores, function(store) store$state == "held", NA))) return(invisible())
  for (i in seq(first, last)) {
    if (blocks$written[i]) next
    for (name in names(blocks$stores)) {
      store <- blocks$stores[[name]]
      if (store$state != "held") next
      side <- blocks$source$sides[[name]]
      rows <- side$cuts[i + 1] - side$cuts[i]
      tryCatch(if (side$form == "frame") {
        store_write_frame(store$dir, i, side$matrix[seq.int(side$cuts[i] + 1, length.out = rows), , drop = FALSE])
      } else {
        store_write(store$dir, i, side$matrix, side$cuts[i], rows)
      }, error = function(e) stop(block_failed(i, e)))
    }
    blocks$written[i] <- TRUE
  }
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
  progress <- progressr::progressor(steps = source$count)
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
  if (is.null(blocks$futures) && !shape$in_session && shape$local && is.null(cost$session) &&
      is.null(cost$futures) && source$count > 1 && source_in_session(blocks)) {
    # what a block costs here, with block 1, to choose between this session
    # and the plan's futures for the others
    started <- proc.time()[["elapsed"]]
    here(1, 1)
    probed <- proc.time()[["elapsed"]] - started
    cost$session <- probed * rows_over_first(blocks)
    cost$estimated <- TRUE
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
    after_forks <- identical(cost$last, "futures") && inherits(future::plan("next"), "multicore")
    if (after_forks) cost$after_forks <- cost$session
    if (!after_forks && !is.null(cost$after_forks)) cost$penalty <- max(0, cost$after_forks - cost$session)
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
  blocks$costs[[reduction_name]] <- cost
  finish()
}

# The runs of blocks first .. count for this pass, or NULL to run them in
# this session: a pass over blocks the session holds whose products cost
# less than the plan's futures (and the rows they carry) would runs here,
# and one that costs a few futures' worth runs in fewer.
pass_runs <- function(blocks, shape, cost, first) {
  count <- blocks$source$count
  if (first > count) return(NULL)
  runs <- plan_runs(blocks$source, blocks$scheduling, blocks$futures, shape$in_flight, blocks$stores)
  # readers run where the plan runs its futures: the session that called
  # may not hold, or be able to read, what they read
  if (is.null(blocks$futures) && shape$local && source_in_session(blocks)) {
    if (!is.null(cost$session) && !is.null(cost$futures)) {
      # both seen: the faster, as many futures as last time; where this
      # session's cost is only estimated (see run_pass()), a pass here
      # measures it first
      if (isTRUE(cost$estimated) && cost$futures < cost$session) return(NULL)
      if (cost$session <= cost$futures + if (is.null(cost$penalty)) 0 else cost$penalty) return(NULL)
      if (cost$runs < nrow(runs)) runs <- plan_runs(blocks$source, 0, cost$runs, shape$in_flight, blocks$stores)
    } else if (!is.null(cost$session) || !is.null(cost$work)) {
      # one seen: the plan's futures, as they have cost on this plan, against it
      known <- plan_known(shape)
      here <- if (is.null(cost$session)) cost$work / known$inflation else cost$session
      on_workers <- here * known$inflation
      best <- max(1, min(shape$in_flight, round(sqrt(on_workers / known$per_future))))
      shipping <- shipping_seconds(blocks)
      if (here <= known$per_future * best + shipping + on_workers / best) return(NULL)
      if (best < nrow(runs)) runs <- plan_runs(blocks$source, 0, best, shape$in_flight, blocks$stores)
    }
  }
  if (first > 1) {
    # block 1 is done: the first run starts after it
    runs$first[1] <- first
    runs <- runs[runs$first <= runs$last, , drop = FALSE]
  }
  runs
}

# Bytes a second that the session serializes and sends to socket workers,
# about (measured 0.3-0.6 GB/s on this package's bench machine).
shipping_rate <- 4e8

# Bytes a second that this session writes a held matrix's blocks to the
# call's store (in the page cache), about.
store_rate <- 2e9

# The seconds a pass on futures adds to give them the matrices held here:
# their rows serialized to each future, or written once to the call's store
# (nothing once they are there).
shipping_seconds <- function(blocks) {
  seconds <- 0
  for (name in names(blocks$source$sides)) {
    side <- blocks$source$sides[[name]]
    if (side$kind != "rows") next
    bytes <- side$row_bytes * nrow(side$matrix)
    state <- blocks$stores[[name]]$state
    seconds <- seconds + if (is.null(state)) bytes / shipping_rate else if (state == "stored") 0 else
      mean(!blocks$written) * bytes / store_rate
  }
  seconds
}

# What the futures of this kind of plan cost, learnt from the passes this
# session has run on it: `per_future`, the seconds one more future adds (a
# pass's time beyond its longest run, over its futures), and `inflation`,
# what the same blocks take on its workers over what they take here
# (forked workers fault in fresh pages, and all share the memory's
# bandwidth).  Before any pass: a fork of a session holding a few GB, and
# blocks that take as long there as here.
plans_seen <- new.env(parent = emptyenv())

plan_key <- function(shape) paste(c(class(future::plan("next")), shape$in_flight), collapse = "/")

plan_known <- function(shape) {
  known <- plans_seen[[plan_key(shape)]]
  if (is.null(known)) list(per_future = 0.03, inflation = 1) else known
}

# Each new reading is averaged with what was known.
remember_plan <- function(shape, work, elapsed, futures, here) {
  if (!shape$local || length(work) == 0) return(invisible())
  known <- plans_seen[[plan_key(shape)]]
  seen <- list(per_future = max(0.001, (elapsed - max(work)) / futures),
               inflation = if (!is.null(here) && here > 0) max(1, sum(work) / here) else
                 if (is.null(known)) 1 else known$inflation)
  if (!is.null(known)) seen <- Map(function(a, b) (a + b) / 2, known, seen)
  assign(plan_key(shape), seen, envir = plans_seen)
}

# Whether the session holds every side's blocks (matrices, or a list of
# them, or a store of them, the call's own among them), so that a block can
# be made here as cheaply as on a worker: readers run only where the plan
# runs its futures.
source_in_session <- function(blocks) {
  all(vapply(names(blocks$source$sides), function(name) {
    blocks$source$sides[[name]]$kind != "functions" || identical(blocks$stores[[name]]$state, "stored")
  }, NA))
}

# The whole source's size over block 1's: what a pass costs over what block
# 1 cost (blocks of a call's store whose rows are not known taken alike).
rows_over_first <- function(blocks) {
  side <- blocks$source$sides[[1]]
  stored <- blocks$stores$x$rows
  rows <- if (!is.null(stored)) stored else if (side$kind %in% c("held", "rows")) diff(side$cuts) else
    if (side$kind == "stored") side$rows else if (side$kind == "functions") rep(1, blocks$source$count) else
      vapply(side$blocks, nrow, 0)
  sum(rows) / max(1, rows[1])
}

# Counts calls, so that a worker's announcements are known as this call's
# and not a nested call's (a reader that reduces blocks of its own).
calls <- new.env(parent = emptyenv())

new_call_id <- function() {
  calls$count <- if (is.null(calls$count)) 1 else calls$count + 1
  sprintf("%d-%.0f", Sys.getpid(), calls$count)
}

# Runs `runs` as futures, at most shape$in_flight at a time, polling those
# in flight, and gives back what each run's blocks cost where they ran.
run_futures <- function(blocks, runs, shape, reduction_name, params, progress, merge) {
  futures <- vector("list", nrow(runs))
  started <- runs$first  # the block each run's worker is on, as far as it has said
  work <- numeric()
  # the seconds spent giving futures the rows they carry, which
  # shipping_seconds() counts apart from what a future costs
  shipped <- 0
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
        merge$take(runs$first[i], result)
        result <- NULL
      }
      live <- setdiff(live, done)
      while (launched < nrow(runs) && length(live) < shape$in_flight) {
        launched <- launched + 1L
        store_held_blocks(blocks, runs$first[launched], runs$last[launched])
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
        let_go_of_rows(futures[[launched]])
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
  work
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

# The reduction of `blocks` in one pass, prepared and released here.
reduce_blocks <- function(blocks, block_rows, reduction_name, scheduling = 1, futures = NULL,
                          y = NULL, params = NULL, signature = FALSE) {
  prepared <- new.env(parent = emptyenv())
  on.exit(close_blocks(prepared), add = TRUE)
  prepare_blocks(prepared, blocks, y, block_rows, scheduling, futures)
  run_pass(prepared, reduction_name, params, signature)
}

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

# A launched future keeps its globals until its value is in: for a run's
# rows, a copy the session need not hold, since the future has sent or
# written them when it was launched.  The copy is then collected at once (a
# young object: the quick collection finds it): left to R's collector, such
# copies pile up to most of the matrix's size before it runs.
let_go_of_rows <- function(f) {
  carries <- any(vapply(f$globals$.trelmora_job[[1L]]$sides, function(side) side$kind == "rows", NA))
  if (carries && !inherits(f, c("SequentialFuture", "MulticoreFuture"))) {
    f$globals <- NULL
    invisible(gc(verbose = FALSE, full = FALSE))
  }
}
