# What runs where a future runs: a run's blocks made, reduced and summed
# along the tree into its whole subtrees.

# Says which block of which call a worker starts, as the future's immediate
# condition, so that the session can name the block of a worker that dies.
announce_block <- function(index, call) {
  signalCondition(structure(class = c("trelmora_block_started", "immediateCondition", "condition"),
                            list(message = "", call = NULL, block = index, call_id = call)))
}

# The run's pieces (whole subtrees), the signature of its first block, and
# where a later block's signature differs from that, the first such block
# (the session, which knows block 1's, words the error); its number of
# blocks, the seconds they took here, and whether this was the first run
# of a worker that has just loaded the package.  A failure is returned, not
# raised, so that every backend treats the job as done and removes what it
# kept for it.
run_blocks <- function(job, reduction_name, progress) {
  # a worker's run forgets the blocks' plan of columns (its terms hold the
  # formula's environment); the session's runs keep it for the call's next
  # pass, and the call forgets it as it ends (close_blocks())
  if (!isTRUE(job$in_session)) on.exit(forget_columns_plans())
  fresh <- first_run_of_process()
  if (fresh && is.null(process$called)) keep_freed_memory()
  reducer <- reduction(reduction_name)
  known <- new.env(parent = emptyenv())
  first <- NULL
  mismatch <- NULL
  started <- proc.time()[["elapsed"]]
  garbage <- garbage_bound()
  failure <- tryCatch({
    for (index in seq(job$first, job$last)) {
      announce_block(index, job$call)
      made <- block_value(job, index, reducer)
      if (is.null(first)) first <- made$signature
      if (!identical(made$signature, first)) {
        mismatch <- list(index = index, signature = made$signature)
        break
      }
      garbage(made$value)
      absorb(known, 0, index - 1, made$value, job$count, reducer)
      made <- NULL
      progress()
    }
    NULL
  }, error = function(e) e)
  if (!is.null(failure)) return(list(error = failure))
  list(signature = first, mismatch = mismatch, pieces = unname(mget(ls(known), envir = known)),
       blocks = job$last - job$first + 1, seconds = proc.time()[["elapsed"]] - started,
       fresh = fresh)
}

# Which process loaded this namespace, whether it has run blocks since, whether
# it calls the package itself (not only as a worker), and what its allocator took.
process <- new.env(parent = emptyenv())
.onLoad <- function(libname, pkgname) process$loaded_in <- Sys.getpid()

# A worker that persists (multisession, mirai) loads the package for its first
# future, which then costs far more than the next: that start-up is not what
# the plan's futures cost.  A fork inherits the package from the session, so
# its futures are all alike.
first_run_of_process <- function() {
  fresh <- identical(process$loaded_in, Sys.getpid()) && is.null(process$ran)
  process$ran <- TRUE
  fresh
}

# The memory a worker that persists keeps for its next pass (see
# trelmora_keepFreedMemoryRcpp): a session that calls the package keeps
# its allocator as it is, and so does a fork, fresh for every pass.
worker_kept_bytes <- 2^30

keep_freed_memory <- function() process$kept <- .Call(trelmora_keepFreedMemoryRcpp, worker_kept_bytes)

# Marks this process as one that calls the package (not only a worker).
calling_session <- function() process$called <- TRUE

# Each block's value, and each sum the tree makes of it, is garbage soon:
# left to R's collector, which runs as the heap grows, such garbage piles up
# to most of the data's size (the C allocator then keeps the pages).  A
# quick collection (they are young objects) once they add up to 64 MB keeps
# it to that, and costs nothing on small values.
garbage_bound <- function(bytes = 64 * 2^20) {
  made <- 0
  function(value) {
    made <<- made + 2 * as.numeric(utils::object.size(value))  # the value, and the sum it makes
    if (made > bytes) {
      invisible(gc(verbose = FALSE, full = FALSE))
      made <<- 0
    }
  }
}

# Block `index` of each side made and reduced, with its signature.  A
# failure of a reader or of the reduction is an error naming the block, even
# one that names blocks itself (a reader that reduces blocks of its own).
block_value <- function(job, index, reducer) {
  named <- function(expr) tryCatch(expr, error = function(e) stop(block_failed(index, e)))
  views <- lapply(job$sides, side_view, index = index, named = named)
  if (length(views) == 1) {
    return(list(signature = views$x$signature, value = named(reducer$leaf(views$x, NULL, job$params))))
  }
  if (views$x$count != views$y$count) {
    stop(block_error(index, sprintf("block %.0f has %.0f rows in x and %.0f in y",
                                    index, views$x$count, views$y$count)))
  }
  list(signature = list(x = views$x$signature, y = views$y$signature),
       value = named(reducer$leaf(views$x, views$y, job$params)))
}

# Block `index` of one side as a view: a matrix, its first row (0-based)
# and its row count, and its signature; a matrix held or carried is read in
# place, a stored block from its file.
side_view <- function(side, index, named) {
  if (side$kind %in% c("held", "rows")) {
    A <- if (side$kind == "held") held_matrix(side$key) else side$matrix
    at <- if (side$kind == "held") index else index - side$first + 1
    first <- side$cuts[at] - side$offset
    return(list(A = A, first = first, count = side$cuts[at + 1] - side$cuts[at], index = index,
                signature = block_signature(A, side$form)))
  }
  at <- index - side$first + 1
  if (side$kind == "design") {
    design <- read_design(side$dir, index, side$about)
    return(list(design = design, first = 0, count = NROW(design$y), index = index,
                signature = block_signature(NULL, "frame")))
  }
  if (side$kind == "stored") {
    block <- if (identical(side$form, "frame")) store_read_frame(side$dir, index, side$rows[at], side$names) else
      store_read(side$dir, index, side$rows[at], side$cols, side$names)
    return(list(A = block, first = 0, count = nrow(block), index = index,
                signature = block_signature(block, side$form)))
  }
  block <- side$blocks[[at]]
  read <- is.function(block)
  # a reader's block that a model's pass kept is not read again
  if (read && !is.null(side$frames) && file.exists(store_file(side$frames, index))) {
    block <- named(store_read_frame(side$frames, index, NA, NULL))
    return(list(A = block, first = 0, count = nrow(block), index = index, signature = block_signature(block, "frame")))
  }
  if (read) block <- named(if (is.null(side$seeds)) block() else with_stream(side$seeds[[at]], block))
  check_block(block, index, side$form)
  # the first pass of a call that reads its blocks again keeps each where
  # it is read
  if (!is.null(side$write)) {
    writer <- if (side$form == "frame") store_write_frame else store_write
    named(writer(side$write, index, block))
  }
  list(A = block, first = 0, count = nrow(block), index = index, signature = block_signature(block, side$form),
       read = read)
}
