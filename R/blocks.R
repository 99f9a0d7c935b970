# Reductions over row blocks on whatever future backend is set: the blocks
# as a fixed summation tree, contiguous runs of it as futures, and the
# session combining the runs' results along the same tree.

#' Cross-product of row blocks, on whatever future backend is set
#'
#' Computes `t(A) %*% A` for a matrix `A` given as row blocks `A1`, `A2`, ...,
#' as the sum of the blocks' cross-products `t(Ai) %*% Ai`, each computed by
#' [crossprodRcpp()]. The blocks run where the user's [future::plan()] says:
#' in this R session (the default, `sequential`), in parallel on this machine
#' (`multisession`, `multicore`), on other machines (`cluster`) or on a batch
#' scheduler (\pkg{future.batchtools}). The package never chooses a plan.
#'
#' @section The summation tree:
#' The blocks' cross-products are added along a fixed binary tree over the
#' block indices: blocks 1 and 2 are added, then 3 and 4, then those two
#' sums, and so on, pairwise over aligned runs of 1, 2, 4, 8, ... blocks (a
#' run cut short by the last block is its first half alone). The tree
#' depends on the number of blocks only. So for a given list of blocks the
#' result is identical bit for bit whatever the plan and however many
#' workers it has, provided every worker runs the same build of this package
#' on the same kind of CPU (the numeric cores chosen for the CPU change the
#' last bits). Pairwise sums also lose less to rounding than adding many
#' blocks one after another. The result equals `crossprodRcpp()` of the
#' stacked blocks up to rounding, and bit for bit for a single block.
#'
#' @section Futures:
#' The blocks are cut into contiguous runs, one future each; a future sums
#' the whole subtrees of its run where it runs, and the calling session adds
#' the runs' sums along the same tree. The plan sets the number of futures:
#' one per worker (each future costs a fork of the session under
#' `multicore`, or tens of milliseconds of latency on socket workers, more
#' than smaller runs buy in balance), and at most 16 on a batch scheduler or
#' any plan with unbounded workers (each job costs seconds to submit and
#' start); a scheduler plan's `workers` lowers that bound. At most as many futures are in flight as the plan has
#' workers ([future::nbrOfWorkers()]).
#'
#' A matrix held in the session is never copied whole. Under `sequential`
#' and `multicore` (whose forked workers share the session's memory) each
#' block is read in place; on other plans each future carries only its own
#' run's rows.
#'
#' @section Readers:
#' A reader (a function that makes its block) runs where its block is
#' processed. The globals it uses, from the global environment, and the
#' packages of the functions it calls are found and shipped with it, as
#' [future::future()] does for its own expression; they count towards
#' `future.globals.maxSize`. Random numbers drawn in a reader come from a
#' parallel-safe stream of its own (L'Ecuyer-CMRG), one per block, made from
#' the session's random number generator: after [set.seed()], the result is
#' the same under every plan. The call then draws once from the session's
#' generator.
#'
#' @section Progress:
#' One \pkg{progressr} step is signalled per block, where the block is
#' processed. Nothing is shown unless progress is asked for, for instance
#' with `progressr::with_progress(crossprodBlocks(blocks))` or
#' `progressr::handlers(global = TRUE)`.
#'
#' @section Errors and interrupts:
#' Errors name the block: a block that is not a double matrix, one whose
#' number of columns differs from another block's, a function that fails, a
#' block whose cross-product fails, and a worker that dies while it processes
#' a block. Such errors have class `"trelmora_block_error"`, followed by the
#' classes of the original condition, so handlers for either catch them; the
#' block's index is in `block` and the original condition in `parent`. Of
#' several failing blocks, the one with the lowest index is reported. A
#' worker that died is named as such, and the plan's workers may then have to
#' be started again with [future::plan()].
#'
#' On an error or an interrupt, blocks still running are stopped where that
#' can be done: under `multicore` their forked processes are ended, and on
#' other plans their futures are cancelled with \pkg{future} 1.40 or later
#' (`future::cancel()`). With an older \pkg{future} they cannot be stopped:
#' after an error they are waited for, so that no worker is left busy; after
#' an interrupt the call returns at once, says which blocks were still
#' running, and the next call waits for them, with a message, before it
#' starts. Once every future's value is in, no backend leaves files
#' behind: the batch registries of failed jobs are removed too.
#'
#' @param blocks One of:
#'   * a double matrix, split into blocks of `block_rows` rows;
#'   * a list of double matrices with the same number of columns;
#'   * a list of functions without arguments, each returning one such
#'     matrix. Each is called where its block is processed, so a worker can
#'     read its own data (a file, a database, a memory-mapped matrix) and the
#'     calling session never holds `A`. A function's environment travels
#'     with it: keep it small.
#' @param block_rows For a matrix `blocks`, the number of rows per block (the
#'   last block may have fewer); `Inf` makes the matrix one block. The
#'   default gives blocks of 2^22 doubles (32 MB) and depends on the number
#'   of columns only, never on the plan, so that the result does not either.
#' @return A list of length 1 whose only element, named `"crossprod(A)"`, is
#'   the `n x n` matrix `t(A) %*% A`, symmetric bit for bit, as
#'   [crossprodRcpp()] gives.
#' @details An empty list is refused, since its number of columns is unknown.
#' @seealso [covBlocks()], [crossprodRcpp()], [future::plan()],
#'   [progressr::with_progress()]
#' @export
#' @examples
#' A <- matrix(rnorm(3000 * 20), 3000)
#' P <- crossprodBlocks(A, block_rows = 1000)
#' all.equal(P[["crossprod(A)"]], crossprod(A))
#'
#' # blocks that the workers read themselves
#' files <- vapply(1:3, function(i) tempfile(fileext = ".bin"), "")
#' for (i in 1:3) writeBin(as.vector(A[(i - 1) * 1000 + 1:1000, ]), files[i])
#' readers <- lapply(files, function(file) {
#'   force(file)
#'   function() matrix(readBin(file, "double", 1000 * 20), 1000)
#' })
#' all.equal(crossprodBlocks(readers)[[1]], crossprod(A))
#' unlink(files)
#'
#' \dontrun{
#' future::plan(future::multisession, workers = 4)
#' crossprodBlocks(readers)
#'
#' # on a Slurm cluster, with future.batchtools' own template
#' future::plan(future.batchtools::batchtools_slurm)
#' crossprodBlocks(readers)
#' }
crossprodBlocks <- function(blocks, block_rows = NULL) {
  list("crossprod(A)" = reduce_blocks(blocks, block_rows, "crossprod"))
}

# What a reduction does with one block (rows first + 1 .. first + count of
# the matrix A) and with two partial results, the left one covering the
# lower block indices.  Named, so that a future carries the name only.
reductions <- list(
  crossprod = list(
    leaf = function(A, first, count) .Call(trelmora_crossprodRowsRcpp, A, first, count)[[1L]],
    combine = function(left, right) left + right
  )
)

# Batch schedulers (whose plans claim a hundred workers or unbounded ones)
# get at most this many futures: each job costs seconds to submit and start.
scheduler_futures <- 16L

# How many futures the plan gets, and how many may be in flight.
plan_futures <- function(count) {
  workers <- future::nbrOfWorkers()
  if (is.infinite(workers) || inherits(future::plan("next"), "batchtools_template")) {
    futures <- as.integer(min(count, workers, scheduler_futures))
    return(list(futures = futures, in_flight = futures))
  }
  # one future a worker: each future costs a fork of the session (multicore)
  # or tens of milliseconds of latency (socket workers), which measured more
  # than the balance that smaller runs would buy
  workers <- max(1L, as.integer(workers))
  list(futures = as.integer(min(count, workers)), in_flight = workers)
}

# Whether the plan's futures run in this process's memory: in it
# (sequential) or in forks of it (multicore, which falls back to sequential
# where it cannot fork).
plan_shares_memory <- function() {
  strategy <- future::plan("next")
  inherits(strategy, "sequential") || inherits(strategy, "multicore")
}

# Contiguous runs of block indices, `futures` of them, as equal as can be.
block_runs <- function(count, futures) {
  ends <- unique(round(seq_len(futures) * count / futures))
  data.frame(first = c(1, ends[-length(ends)] + 1), last = ends)
}

# The summation tree: node (level, k) covers blocks k * 2^level + 1 ..
# (k + 1) * 2^level, cut off at the last block; a node whose right half lies
# past the last block is its left half.
node_first <- function(level, k) k * 2^level + 1
tree_height <- function(count) if (count <= 1) 0 else ceiling(log2(count) - 1e-9)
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

reduce_blocks <- function(blocks, block_rows, reduction_name) {
  source <- block_source(blocks, block_rows)
  reduction <- reductions[[reduction_name]]
  wait_for_abandoned()
  sizing <- plan_futures(source$count)
  runs <- block_runs(source$count, sizing$futures)
  progress <- progressr::progressor(steps = source$count)
  seeds <- NULL
  if (source$kind == "functions") {
    seeds <- block_seeds(source$count)
    # a backend that runs jobs in this process may leave its own generator
    # state behind: the call is to have drawn once, whatever the plan
    generator <- list(kind = RNGkind(), seed = get(".Random.seed", envir = globalenv()))
    on.exit(restore_generator(generator), add = TRUE)
  }
  if (source$kind == "held") {
    key <- hold_matrix(source$matrix)
    on.exit(release_matrix(key), add = TRUE)
  }
  futures <- vector("list", nrow(runs))
  outcome <- "error"
  on.exit(settle_futures(futures, runs, outcome), add = TRUE)
  known <- new.env(parent = emptyenv())
  cols <- NULL
  launched <- 0L
  collected <- 0L
  # a worker's failure may show when its future is polled or when its value is taken
  failed <- function(i, e) {
    remove_batch_registry(futures[[i]])
    stop(worker_failed(runs$first[i], runs$last[i], e))
  }
  # (without waiting: a socket worker's future otherwise waits 10 ms a poll)
  is_resolved <- function(i) {
    tryCatch(future::resolved(futures[[i]], timeout = 0), FutureError = function(e) failed(i, e))
  }
  withCallingHandlers({
    while (collected < nrow(runs)) {
      running <- 0L
      if (launched < nrow(runs)) {
        out <- seq_len(launched)[!vapply(futures[seq_len(launched)], is.null, NA)]
        running <- sum(!vapply(out, is_resolved, NA))
      }
      while (launched < nrow(runs) && running < sizing$in_flight) {
        launched <- launched + 1L
        job <- run_job(source, runs$first[launched], runs$last[launched],
                       if (source$kind == "held") key, seeds)
        # an interrupt waits until the future is known, so that none runs
        # on that this call cannot stop or name
        suspendInterrupts(futures[[launched]] <- run_future(job, reduction_name, progress))
        running <- running + 1L
      }
      head <- collected + 1L
      if (is_resolved(head)) {
        result <- tryCatch(future::value(futures[[head]]), FutureError = function(e) failed(head, e))
        futures[head] <- list(NULL)
        cols <- take_run(result, runs$first[head], known, cols, source$count, reduction)
        result <- NULL
        collected <- head
      } else {
        Sys.sleep(0.005)
      }
    }
  }, interrupt = function(i) outcome <<- "interrupt")
  outcome <- "done"
  known[[node_key(tree_height(source$count), 0)]]$value
}

# Takes a run's result into the session's partial sums.  Each run's blocks
# agree within it; across runs, each run's first block is held against
# block 1's.
take_run <- function(result, first, known, cols, count, reduction) {
  if (!is.null(result$error)) stop(result$error)
  if (!is.null(cols) && !identical(result$cols, cols)) stop(columns_differ(first, result$cols, 1L, cols))
  for (piece in result$pieces) absorb(known, piece$level, piece$k, piece$value, count, reduction)
  result$cols
}

# The blocks as a kind, a count and what a run needs to make its blocks.
block_source <- function(blocks, block_rows) {
  if (is.matrix(blocks)) return(matrix_source(blocks, block_rows))
  if (!is.list(blocks) || is.object(blocks)) {
    stop("blocks must be a double matrix, a list of double matrices or a list of functions",
         call. = FALSE)
  }
  if (length(blocks) == 0) {
    stop("blocks is an empty list: its number of columns is unknown", call. = FALSE)
  }
  readers <- vapply(blocks, is.function, NA)
  cols <- NA_integer_
  for (i in which(!readers)) {
    check_block(blocks[[i]], i)
    if (is.na(cols)) {
      cols <- ncol(blocks[[i]])
      first <- i
    } else if (ncol(blocks[[i]]) != cols) {
      stop(columns_differ(i, ncol(blocks[[i]]), first, cols))
    }
  }
  list(kind = if (any(readers)) "functions" else "list", count = length(blocks), blocks = blocks)
}

matrix_source <- function(blocks, block_rows) {
  if (!is.double(blocks)) {
    stop(sprintf("blocks is a matrix of type %s, not a double matrix", typeof(blocks)),
         call. = FALSE)
  }
  # a "dim" read by unserialize() is whatever the bytes said: check it before
  # any block is read through it, as crossprodRcpp() does
  dims <- dim(blocks)
  if (anyNA(dims) || any(dims < 0) || prod(as.double(dims)) != length(blocks)) {
    stop(sprintf("dims [%d x %d] do not match the length of object [%.0f]",
                 dims[1], dims[2], length(blocks)), call. = FALSE)
  }
  if (is.null(block_rows)) block_rows <- max(1, floor(2^22 / max(1, ncol(blocks))))
  if (!is.numeric(block_rows) || length(block_rows) != 1 || is.na(block_rows) ||
      block_rows < 1) {
    stop("block_rows must be a single number of at least 1 (Inf: one block)", call. = FALSE)
  }
  rows <- nrow(blocks)
  block_rows <- min(floor(block_rows), max(1, rows))
  list(kind = if (plan_shares_memory()) "held" else "rows", matrix = blocks,
       count = max(1, ceiling(rows / block_rows)), rows = rows, block_rows = block_rows)
}

# A matrix that futures in this process or its forks read in place, by key.
held <- new.env(parent = emptyenv())

# (keys count up: drawing one at random would move the user's random numbers)
hold_matrix <- function(A) {
  held$.count <- if (is.null(held$.count)) 1 else held$.count + 1
  key <- paste0("m", Sys.getpid(), "_", held$.count)
  assign(key, A, envir = held)
  key
}

held_matrix <- function(key) get(key, envir = held, inherits = FALSE)

release_matrix <- function(key) if (exists(key, envir = held, inherits = FALSE)) rm(list = key, envir = held)

# What a future needs to make blocks first .. last: for a matrix held in
# this process its key, for one that is not the run's rows (cut once here),
# otherwise the run's blocks or readers and the readers' streams.
run_job <- function(source, first, last, key, seeds) {
  job <- list(kind = source$kind, first = first, last = last, count = source$count)
  switch(source$kind,
    held = c(job, list(key = key, rows = source$rows, block_rows = source$block_rows)),
    rows = {
      start <- (first - 1) * source$block_rows
      end <- min(last * source$block_rows, source$rows)
      c(job, list(matrix = source$matrix[seq.int(start + 1, length.out = end - start), , drop = FALSE],
                  offset = start, rows = source$rows, block_rows = source$block_rows))
    },
    list = c(job, list(blocks = source$blocks[first:last])),
    functions = c(job, list(blocks = source$blocks[first:last], seeds = seeds[first:last])))
}

# The future of one run.  The run travels inside a list: a function given as
# a global of its own has the variables of its environment that share a name
# with a base function (such as `file`) replaced by that function.  Readers'
# own globals and packages are found as future() finds an expression's.
run_future <- function(job, reduction_name, progress) {
  # names that no reader's own global is likely to share
  globals <- list(.trelmora_job = list(job), .trelmora_reduction = reduction_name,
                  .trelmora_progress = progress)
  packages <- "trelmora"
  if (job$kind == "functions") {
    found <- reader_globals(job$blocks)
    globals <- c(globals, found$globals[setdiff(names(found$globals), names(globals))])
    packages <- unique(c(packages, found$packages))
  }
  label <- sprintf("trelmora-blocks-%.0f-%.0f", job$first, job$last)
  tryCatch(
    # the run's function is looked up where the future runs: shipped as a
    # global, it would double each future's latency
    future::future(utils::getFromNamespace("run_blocks", "trelmora")(
      .trelmora_job[[1L]], .trelmora_reduction, .trelmora_progress),
                   globals = globals, packages = packages, seed = NULL, label = label),
    FutureError = function(e) stop(worker_failed(job$first, job$last, e))
  )
}

# The future's own globals, defined where it runs.
utils::globalVariables(c(".trelmora_job", ".trelmora_reduction", ".trelmora_progress"))

# The globals that readers take from the global environment, and the
# packages of what they call; what their own environments hold travels with
# them.
reader_globals <- function(readers) {
  globals <- list()
  packages <- character()
  for (reader in readers) {
    if (!is.function(reader) || is.primitive(reader)) next
    env <- new.env(parent = globalenv())
    env$reader <- reader
    found <- future::getGlobalsAndPackages(quote(reader()), envir = env, globals = TRUE)
    own <- vapply(names(found$globals), in_own_environment, NA, environment(reader))
    keep <- found$globals[names(found$globals) != "reader" & !own]
    globals[names(keep)] <- as.list(keep)
    packages <- union(packages, found$packages)
  }
  list(globals = globals, packages = packages)
}

# Whether `name` is found in `env` or its parents below the global
# environment (or a namespace): the part of a closure that travels with it.
in_own_environment <- function(name, env) {
  while (!identical(env, globalenv()) && !identical(env, emptyenv()) && !isNamespace(env)) {
    if (exists(name, envir = env, inherits = FALSE)) return(TRUE)
    env <- parent.env(env)
  }
  FALSE
}

# One L'Ecuyer-CMRG stream per block, from the session's generator: the same
# streams whatever the plan, so readers that draw give the same blocks.
block_seeds <- function(count) {
  start <- sample.int(.Machine$integer.max, 1L)
  after <- get(".Random.seed", envir = globalenv())
  old_kind <- RNGkind()
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    assign(".Random.seed", after, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  set.seed(start)
  seed <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", count)
  for (i in seq_len(count)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# Runs where the future runs: the run's blocks summed along the tree into
# its whole subtrees, with the column count of its first block.  An error is
# returned, not raised, so that every backend treats the job as done and
# removes what it kept for it.
run_blocks <- function(job, reduction_name, progress) {
  reduction <- reductions[[reduction_name]]
  known <- new.env(parent = emptyenv())
  cols <- NULL
  failure <- tryCatch({
    for (index in seq(job$first, job$last)) {
      made <- block_value(job, index, reduction)
      if (is.null(cols)) cols <- made$cols
      if (!identical(made$cols, cols)) stop(columns_differ(index, made$cols, job$first, cols))
      absorb(known, 0, index - 1, made$value, job$count, reduction)
      progress()
    }
    NULL
  }, error = function(e) e)
  if (!is.null(failure)) return(list(error = failure))
  list(cols = cols, pieces = unname(mget(ls(known), envir = known)))
}

# Block `index` made and reduced, with its column count; any failure is an
# error naming the block.
block_value <- function(job, index, reduction) {
  named <- function(e) {
    if (inherits(e, "trelmora_block_error")) stop(e)
    stop(block_error(index, sprintf("block %.0f: %s", index, conditionMessage(e)), e))
  }
  tryCatch({
    if (job$kind %in% c("held", "rows")) {
      A <- if (job$kind == "held") held_matrix(job$key) else job$matrix
      start <- (index - 1) * job$block_rows
      count <- min(job$block_rows, job$rows - start)
      offset <- if (job$kind == "rows") job$offset else 0
      return(list(cols = ncol(A), value = reduction$leaf(A, start - offset, count)))
    }
    at <- index - job$first + 1
    block <- job$blocks[[at]]
    if (is.function(block)) block <- if (is.null(job$seeds)) block() else with_stream(job$seeds[[at]], block)
    check_block(block, index)
    list(cols = ncol(block), value = reduction$leaf(block, 0, nrow(block)))
  }, error = named)
}

restore_generator <- function(generator) {
  RNGkind(generator$kind[1], generator$kind[2], generator$kind[3])
  assign(".Random.seed", generator$seed, envir = globalenv())
}

# Calls `reader` with the block's own stream as the session's generator,
# restoring the generator after.
with_stream <- function(seed, reader) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv())
  old_kind <- RNGkind()
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    if (had) assign(".Random.seed", old, envir = globalenv()) else
      rm(".Random.seed", envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", seed, envir = globalenv())
  reader()
}

# An error about block `index`, with the block's index for handlers; the
# original condition's classes follow, so that handlers for them still catch
# it.
block_error <- function(index, message, parent = NULL) {
  classes <- unique(c("trelmora_block_error", setdiff(class(parent), c("error", "condition")),
                      "error", "condition"))
  structure(class = classes, list(message = message, call = NULL, block = as.integer(index),
                                  parent = parent))
}

columns_differ <- function(index, cols, first, first_cols) {
  block_error(index, sprintf("block %.0f has %d columns; block %.0f has %d",
                             index, cols, first, first_cols))
}

check_block <- function(block, index) {
  if (!is.matrix(block) || !is.double(block)) {
    what <- if (is.matrix(block)) paste("a matrix of type", typeof(block)) else
      paste("an object of class", paste(class(block), collapse = "/"))
    stop(block_error(index, sprintf("block %.0f is not a double matrix: it is %s", index, what)))
  }
}

worker_failed <- function(first, last, e) {
  which <- if (first == last) sprintf("block %.0f", first) else sprintf("blocks %.0f-%.0f", first, last)
  err <- block_error(first, sprintf(paste(
    "%s: its worker failed: %s\nIf the plan's workers have stopped, start them again by",
    "setting the plan once more (future::plan())."), which, conditionMessage(e)), e)
  err
}

# A batch job that failed keeps its registry (its folder under the future
# cache) for inspection; the error has told what there was to tell.
remove_batch_registry <- function(f) {
  folder <- tryCatch(f$config$reg$file.dir, error = function(e) NULL)
  if (inherits(f, "BatchtoolsFuture") && is.character(folder) && length(folder) == 1) {
    unlink(folder, recursive = TRUE)
  }
}

# Futures the last call left running when it was interrupted, with the
# blocks they hold; the next call waits for them.
abandoned <- new.env(parent = emptyenv())

wait_for_abandoned <- function() {
  left <- abandoned$futures
  if (length(left) == 0) return(invisible())
  abandoned$futures <- NULL
  message(sprintf("waiting for %s of an interrupted call, still running on the plan's workers",
                  describe_blocks(abandoned$runs)))
  for (f in left) try(future::value(f), silent = TRUE)
  invisible()
}

describe_blocks <- function(runs) {
  spans <- ifelse(runs$first == runs$last, sprintf("%.0f", runs$first),
                  sprintf("%.0f-%.0f", runs$first, runs$last))
  paste0(if (sum(runs$last - runs$first + 1) == 1) "block " else "blocks ",
         paste(spans, collapse = ", "))
}

# On any exit but the normal one, settles the futures still out.  Running
# ones are stopped where that can be done: forked ones are ended, and others
# cancelled where future can (1.40 on).  The rest are waited for after an
# error, and left for the next call after an interrupt, which must reach the
# caller at once.
settle_futures <- function(futures, runs, outcome) {
  out <- which(!vapply(futures, is.null, NA))
  if (length(out) == 0) return(invisible())
  settled <- function(f) isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
  running <- out[!vapply(futures[out], settled, NA)]
  cancel <- tryCatch(getExportedValue("future", "cancel"), error = function(e) NULL)
  stopped <- integer()
  for (i in running) {
    f <- futures[[i]]
    if (inherits(f, "MulticoreFuture") && is.numeric(f$job$pid)) {
      tools::pskill(f$job$pid, tools::SIGKILL)
    } else if (is.null(cancel) || inherits(try(cancel(f, interrupt = TRUE), silent = TRUE), "try-error")) {
      next
    }
    stopped <- c(stopped, i)
  }
  if (outcome == "interrupt" && length(running) > 0) {
    left <- setdiff(running, stopped)
    note <- character()
    if (length(stopped)) note <- sprintf("%s stopped", describe_blocks(runs[stopped, ]))
    if (length(left)) {
      note <- c(note, sprintf("%s still running on the plan's workers (the next call waits for them)",
                              describe_blocks(runs[left, ])))
      abandoned$futures <- futures[left]
      abandoned$runs <- runs[left, ]
    }
    message("interrupted: ", paste(note, collapse = "; "))
    out <- setdiff(out, left)
  }
  for (i in out) {
    suppressWarnings(try(future::value(futures[[i]]), silent = TRUE))
    remove_batch_registry(futures[[i]])
  }
  invisible()
}
