# Where a pass runs: in this session or on the plan's futures, and in how
# many, from what passes have cost so far (this call's, and what this
# session has learnt of the plan's futures).

# The runs of blocks first .. count for this pass, or NULL to run them in
# this session: readers run where the plan runs its futures (the session
# that called may not hold, or be able to read, what they read); a pass
# over blocks the session holds goes where placement() says.
pass_runs <- function(blocks, shape, cost, first) {
  count <- blocks$source$count
  if (first > count) return(NULL)
  runs <- plan_runs(blocks$source, blocks$scheduling, blocks$futures, shape$in_flight, blocks$stores)
  if (is.null(blocks$futures) && shape$local && source_in_session(blocks)) {
    futures <- placement(cost, plan_known(shape), shape$in_flight, shipping_seconds(blocks, shape$in_flight))
    if (futures == 0) return(NULL)
    if (futures < nrow(runs)) runs <- plan_runs(blocks$source, 0, futures, shape$in_flight, blocks$stores)
  }
  if (first > 1) {
    # block 1 is done: the first run starts after it
    runs$first[1] <- first
    runs <- runs[runs$first <= runs$last, , drop = FALSE]
  }
  runs
}

# How many futures a pass over blocks this session holds is to take (0: it
# runs here; Inf: as many as the plan runs), from what this call's passes
# of it have cost (`cost`, see run_pass()), what the plan's futures are
# known to cost (`known`, see plans_seen), the futures the plan runs at a
# time and the seconds it would take to give them the session's rows.
# Where this call has seen both places, the faster, with as many futures
# as last time (where the session's cost is only estimated, a pass here
# measures it first: run_pass() runs block 1 here again before it comes to
# that, which leaves it to a pass measured right after forks); from forks,
# the session's first pass after them is dearer by what they cost it
# (`penalty`), which is counted against leaving them, not against
# staying.  Where it has seen one, the plan's futures as they have cost on
# this plan against it, in the number that minimises their cost; where it
# has seen neither, the plan's futures.
placement <- function(cost, known, in_flight, shipping) {
  if (!is.null(cost$session) && !is.null(cost$futures)) {
    if (isTRUE(cost$estimated) && cost$futures < cost$session) return(0)
    leaving <- if (identical(cost$last, "futures") && !is.null(cost$penalty)) cost$penalty else 0
    if (cost$session + leaving <= cost$futures) return(0)
    return(cost$runs)
  }
  if (is.null(cost$session) && is.null(cost$work)) return(Inf)
  here <- if (is.null(cost$session)) cost$work / known$inflation else cost$session
  on_workers <- here * known$inflation
  best <- max(1, min(in_flight, round(sqrt(on_workers / known$per_future))))
  # (and what forks have cost a session's pass after them, once)
  after <- if (is.null(known$penalty)) 0 else known$penalty
  if (here <= known$per_future * best + shipping + on_workers / best + after) 0 else best
}

# Bytes a second that the session serializes and sends to socket workers,
# about (measured 0.3-0.6 GB/s on this package's bench machine).
shipping_rate <- 4e8

# Bytes a second that this session writes a held matrix's blocks to the
# call's store (the page cache), learnt from the blocks it has written:
# measured 0.3-1.7 GB/s on this package's bench machine, as other writers
# keep the cache busy.  Before any: 1 GB/s.
store_speed <- new.env(parent = emptyenv())

store_write_rate <- function() if (is.null(store_speed$write)) 1e9 else store_speed$write

remember_store_write <- function(bytes, seconds) {
  if (bytes < 1e7 || seconds <= 0) return(invisible())
  rate <- bytes / seconds
  store_speed$write <- if (is.null(store_speed$write)) rate else (store_speed$write + rate) / 2
  invisible()
}

# Bytes a second that a worker reads a block back from the page cache,
# about (a fresh worker's first reads fault in their pages).
store_read_rate <- 1e9

# The seconds a pass on up to `futures` futures at a time adds to give them
# the matrices held here: their rows serialized to each future, or written
# once to the call's store and read back there (nothing to write once they
# are in it).
shipping_seconds <- function(blocks, futures) {
  seconds <- 0
  for (name in names(blocks$source$sides)) {
    side <- blocks$source$sides[[name]]
    if (side$kind != "rows") next
    bytes <- side$row_bytes * nrow(side$matrix)
    state <- blocks$stores[[name]]$state
    seconds <- seconds + if (is.null(state)) bytes / shipping_rate else
      bytes / (store_read_rate * futures) + if (state == "stored") 0 else
        mean(!blocks$written) * bytes / store_write_rate()
  }
  seconds
}

# What the futures of this kind of plan cost, learnt from the passes this
# session has run on it: `per_future`, the seconds one more future adds (a
# pass's time beyond its longest run, over its futures), and `inflation`,
# what the same blocks take on its workers over what they take here, as
# the longest run takes its share (a pass ends with it; forked workers
# fault in fresh pages, and all share the memory's bandwidth); and on
# forks, once seen, `penalty` (remember_penalty()).
# Before any pass: a fork of a session holding a few GB, and blocks that
# take as long there as here.
plans_seen <- new.env(parent = emptyenv())

plan_key <- function(shape) paste(c(class(future::plan("next")), shape$in_flight), collapse = "/")

plan_known <- function(shape) {
  known <- plans_seen[[plan_key(shape)]]
  if (is.null(known)) list(per_future = 0.03, inflation = 1) else known
}

# What a pass on this plan's forks cost the session's pass after them
# (`penalty`, see run_pass()), averaged with what was known.
remember_penalty <- function(shape, penalty) {
  known <- plans_seen[[plan_key(shape)]]
  if (is.null(known)) return(invisible())
  known$penalty <- if (is.null(known$penalty)) penalty else (known$penalty + penalty) / 2
  assign(plan_key(shape), known, envir = plans_seen)
}

# Each new reading is averaged with what was known; a pass on workers that
# were starting up tells nothing of the next.
remember_plan <- function(shape, work, elapsed, futures, here) {
  if (!shape$local || length(work) == 0 || isTRUE(attr(work, "fresh"))) return(invisible())
  known <- plans_seen[[plan_key(shape)]]
  seen <- list(per_future = max(0.001, (elapsed - max(work)) / futures),
               inflation = if (!is.null(here) && here > 0) max(1, max(work) * length(work) / here) else
                 if (is.null(known)) 1 else known$inflation)
  if (!is.null(known)) {
    seen <- Map(function(a, b) (a + b) / 2, known[names(seen)], seen)
    seen$penalty <- known$penalty
  }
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
