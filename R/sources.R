# The blocks as a source: a kind, a count, what a run needs to make its
# blocks, and block 1's signature where the session knows it.
#   held       a matrix that futures read in place (this process, or forks
#              of it, which share its memory)
#   rows       a matrix whose futures carry their own runs' rows
#   list       a list of matrices
#   functions  a list with readers among its matrices

block_source <- function(blocks, block_rows) {
  if (is.matrix(blocks)) return(matrix_source(blocks, block_rows))
  if (!is.list(blocks) || is.object(blocks)) {
    stop("blocks must be a double matrix, a list of double matrices or a list of functions",
         call. = FALSE)
  }
  if (!is.null(block_rows)) {
    stop("block_rows is for a matrix: a list's blocks are its elements", call. = FALSE)
  }
  if (length(blocks) == 0) {
    stop("blocks is an empty list: its number of columns is unknown", call. = FALSE)
  }
  readers <- vapply(blocks, is.function, NA)
  first <- NULL
  for (i in which(!readers)) {
    check_block(blocks[[i]], i)
    signature <- block_signature(blocks[[i]])
    if (is.null(first)) {
      if (i == 1) first <- signature
      next
    }
    err <- signature_error(i, signature, first)
    if (!is.null(err)) stop(err)
  }
  list(kind = if (any(readers)) "functions" else "list", count = length(blocks), blocks = blocks,
       signature = first)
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
       count = max(1, ceiling(rows / block_rows)), rows = rows, block_rows = block_rows,
       signature = block_signature(blocks))
}

# Whether the plan's futures run in this process's memory: in it
# (sequential) or in forks of it (multicore, which falls back to sequential
# where it cannot fork).
plan_shares_memory <- function() {
  strategy <- future::plan("next")
  inherits(strategy, "sequential") || inherits(strategy, "multicore")
}

# The most a future carries of a matrix held in the session: well under
# future's limit on globals (500 MiB by default), and small enough that the
# session never holds more than a few such copies at once.
chunk_bytes <- function() {
  limit <- getOption("future.globals.maxSize", 500 * 1024^2)
  min(64 * 1024^2, limit / 8)
}

# How many whole blocks a future of a `rows` source may carry (at least one).
blocks_per_chunk <- function(source) {
  block_bytes <- 8 * source$block_rows * max(1, ncol(source$matrix))
  max(1, floor(chunk_bytes() / block_bytes))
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
