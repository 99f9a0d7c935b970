# The blocks as a source: one side (x) or two row-aligned ones (x and y),
# each of a kind, a count, what a run needs to make its blocks, and block
# 1's signature where the session knows it.
#   held       a matrix that futures read in place (this process, or forks
#              of it, which share its memory), cut at `cuts`
#   rows       a matrix whose futures carry their own runs' rows
#   list       a list of matrices
#   functions  a list with readers among its matrices
#   stored     a store that storeBlocks() wrote, read from its directory
# A call may keep a side's blocks in a store of its own (see
# prepare_blocks()): a held matrix's for workers that do not share this
# session's memory, written here, or readers' on the first pass, written
# where each block is read; its passes then read them from there.

# The source of one or two sides; a matrix beside a list is cut as the list
# is: at its blocks' row counts where the list holds matrices only, and
# otherwise into as many blocks of block_rows rows (by default, the rows
# shared out evenly).
blocks_source <- function(x, y, block_rows, form = "matrix") {
  if (is.null(y)) {
    # a model's blocks are its `data`
    side <- block_source(x, block_rows, what = if (form == "frame") "data" else "blocks", form = form)
    return(list(count = side$count, sides = list(x = side), signature = side$signature))
  }
  # a vector is a column, as cov(x, y) takes it
  if (is.atomic(y) && is.null(dim(y))) y <- matrix(y)
  if (is.matrix(x) && is.matrix(y)) {
    if (nrow(x) != nrow(y)) {
      hint <- if (length(y) == 1) " (to give block_rows, name it: block_rows = ...)" else ""
      stop(sprintf("x and y must have the same rows: x has %.0f, y has %.0f%s", nrow(x), nrow(y), hint),
           call. = FALSE)
    }
    # cut alike: by default 2^22 doubles a block, the two sides together
    if (is.null(block_rows)) block_rows <- max(1, floor(2^22 / max(1, ncol(x) + ncol(y))))
    sides <- list(x = side_source(x, block_rows, "x"), y = side_source(y, block_rows, "y"))
  } else if (is.matrix(x) || is.matrix(y)) {
    side <- if (is.matrix(x)) "x" else "y"
    listed <- if (is.matrix(x)) side_source(y, NULL, "y") else side_source(x, NULL, "x")
    matrix <- if (is.matrix(x)) x else y
    if (!is.null(block_rows)) {
      cut <- side_source(matrix, block_rows, side)
    } else if (listed$kind %in% c("list", "stored")) {
      counts <- if (listed$kind == "stored") listed$rows else vapply(listed$blocks, nrow, 0)
      cut <- side_source(matrix, NULL, side, cuts = c(0, cumsum(counts)))
      if (cut$cuts[length(cut$cuts)] != nrow(matrix)) {
        stop(sprintf("x and y must have the same rows: the blocks have %.0f, the matrix %.0f",
                     cut$cuts[length(cut$cuts)], nrow(matrix)), call. = FALSE)
      }
    } else {
      # as many blocks as readers, the rows shared out evenly
      cuts <- round(seq(0, nrow(matrix), length.out = listed$count + 1))
      cut <- side_source(matrix, NULL, side, cuts = cuts)
    }
    sides <- if (is.matrix(x)) list(x = cut, y = listed) else list(x = listed, y = cut)
  } else {
    if (!is.null(block_rows)) {
      stop("block_rows is for a matrix: a list's blocks are its elements", call. = FALSE)
    }
    sides <- list(x = side_source(x, NULL, "x"), y = side_source(y, NULL, "y"))
  }
  if (sides$x$count != sides$y$count) {
    stop(sprintf("x and y must come in as many blocks: x has %.0f, y has %.0f",
                 sides$x$count, sides$y$count), call. = FALSE)
  }
  signature <- if (!is.null(sides$x$signature) && !is.null(sides$y$signature)) {
    list(x = sides$x$signature, y = sides$y$signature)
  }
  list(count = sides$x$count, sides = sides, signature = signature)
}

# One of two sides: its own errors say which side.
side_source <- function(blocks, block_rows, side, cuts = NULL) {
  withCallingHandlers(block_source(blocks, block_rows, cuts, what = side), trelmora_block_error = function(e) {
    e$message <- sub("^block ([0-9]+)", paste("block \\1 of", side), e$message)
    stop(e)
  })
}

# `what`: the name the argument's own errors give it; `form`, the blocks'
# form (see check_block()).
block_source <- function(blocks, block_rows, cuts = NULL, what = "blocks", form = "matrix") {
  if (form == "frame") return(frame_source(blocks, block_rows, what))
  if (inherits(blocks, "trelmora_store")) return(stored_source(blocks, block_rows))
  if (is.matrix(blocks)) return(matrix_source(blocks, block_rows, cuts, what))
  if (!is.list(blocks) || is.object(blocks)) {
    stop(sprintf("%s must be a double matrix, a list of double matrices or a list of functions", what),
         call. = FALSE)
  }
  if (!is.null(block_rows)) {
    stop("block_rows is for a matrix: a list's blocks are its elements", call. = FALSE)
  }
  if (length(blocks) == 0) {
    stop(sprintf("%s is an empty list: its number of columns is unknown", what), call. = FALSE)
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
       signature = first, form = form)
}

# A model's data: a data frame (or a numeric matrix with column names) held
# here and cut into blocks of block_rows rows, a list of them, or readers
# among them.
frame_source <- function(blocks, block_rows, what) {
  if (inherits(blocks, "trelmora_store")) {
    if (!identical(blocks$form, "frame")) {
      stop(sprintf("%s is a store of matrices: a model's data is a store of data frames (storeBlocks(frames = TRUE))",
                   what), call. = FALSE)
    }
    if (!is.null(block_rows)) {
      stop("block_rows is for a data frame: a store's blocks are those it was written with", call. = FALSE)
    }
    return(list(kind = "stored", count = blocks$count, dir = blocks$dir, rows = blocks$rows, form = "frame",
                names = blocks$names, signature = block_signature(NULL, "frame")))
  }
  if (is_frame_block(blocks)) {
    # 2^20 values a block: a model makes several copies of its block's size
    # (the frame, the matrix, the working vectors), and smaller blocks share
    # out more evenly among workers
    if (is.null(block_rows)) block_rows <- max(1, floor(2^20 / max(1, ncol(blocks))))
    check_block_rows(block_rows)
    rows <- nrow(blocks)
    block_rows <- min(floor(block_rows), max(1, rows))
    count <- max(1, ceiling(rows / block_rows))
    cuts <- c(pmin(seq(0, by = block_rows, length.out = count), rows), rows)
    sample <- blocks[seq_len(min(rows, 1000)), , drop = FALSE]
    return(list(kind = if (plan_shares_memory()) "held" else "rows", matrix = blocks, form = "frame",
                count = length(cuts) - 1, cuts = cuts, signature = block_signature(blocks, "frame"),
                row_bytes = as.numeric(utils::object.size(sample)) / max(1, nrow(sample))))
  }
  if (!is.list(blocks) || is.object(blocks)) {
    stop(sprintf("%s must be a data frame, a numeric matrix with column names, or a list of them or of functions",
                 what), call. = FALSE)
  }
  if (!is.null(block_rows)) {
    stop("block_rows is for a data frame or a matrix: a list's blocks are its elements", call. = FALSE)
  }
  if (length(blocks) == 0) stop(sprintf("%s is an empty list", what), call. = FALSE)
  readers <- vapply(blocks, is.function, NA)
  for (i in which(!readers)) check_block(blocks[[i]], i, "frame")
  list(kind = if (any(readers)) "functions" else "list", count = length(blocks), blocks = blocks,
       form = "frame", signature = block_signature(NULL, "frame"))
}

check_block_rows <- function(block_rows) {
  if (!is.numeric(block_rows) || length(block_rows) != 1 || is.na(block_rows) || block_rows < 1) {
    stop("block_rows must be a single number of at least 1 (Inf: one block)", call. = FALSE)
  }
}

# `cuts`: the blocks' boundaries (0, ..., rows), where not every block_rows.
matrix_source <- function(blocks, block_rows, cuts = NULL, what = "blocks") {
  if (!is.double(blocks)) {
    stop(sprintf("%s is a matrix of type %s, not a double matrix", what, typeof(blocks)),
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
  check_block_rows(block_rows)
  rows <- nrow(blocks)
  if (is.null(cuts)) {
    block_rows <- min(floor(block_rows), max(1, rows))
    count <- max(1, ceiling(rows / block_rows))
    cuts <- c(pmin(seq(0, by = block_rows, length.out = count), rows), rows)
  }
  list(kind = if (plan_shares_memory()) "held" else "rows", matrix = blocks, form = "matrix",
       count = length(cuts) - 1, cuts = cuts, signature = block_signature(blocks),
       row_bytes = 8 * max(1, ncol(blocks)))
}

# Whether the plan's futures run in this process's memory: in it
# (sequential, and any plan whose backend evaluates its futures here, such
# as a one-worker one) or in forks of it (multicore).
plan_shares_memory <- function() {
  strategy <- future::plan("next")
  inherits(strategy, "sequential") || inherits(strategy, "multicore") || plan_evaluates_here()
}

# The most a future carries of a matrix held in the session: well under
# future's limit on globals (500 MiB by default), and small enough that the
# session never holds more than a few such copies at once.
chunk_bytes <- function() {
  limit <- getOption("future.globals.maxSize", 500 * 1024^2)
  min(64 * 1024^2, limit / 8)
}

# How many whole blocks a future may carry of the source's `rows` sides
# together, but those named in `stored` (at least one; Inf where it carries
# none).
blocks_per_chunk <- function(source, stored = character()) {
  block_bytes <- 0
  for (name in names(source$sides)) {
    side <- source$sides[[name]]
    if (side$kind == "rows" && !name %in% stored) block_bytes <- block_bytes + side$row_bytes * max(diff(side$cuts))
  }
  if (block_bytes == 0) Inf else max(1, floor(chunk_bytes() / block_bytes))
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

# What a run needs to make blocks first .. last of each side: for a matrix
# read in place (in this process, or forks of it) its key and cuts, for one
# that futures carry the run's rows (cut once here) and their cuts, for
# one in a store its directory and the blocks' shapes, otherwise the run's
# blocks or readers and the readers' streams (and the store they write
# to).  A run in this session reads every matrix in place, and keeps what
# it learns of the blocks' columns for the call's next pass.
run_job <- function(blocks, first, last, params = NULL, in_session = FALSE) {
  source <- blocks$source
  sides <- lapply(names(source$sides), function(name) {
    side_job(source$sides[[name]], first, last, blocks$keys[[name]], blocks$seeds[[name]], in_session,
             blocks$stores[[name]])
  })
  names(sides) <- names(source$sides)
  list(first = first, last = last, count = source$count, sides = sides, params = params,
       call = blocks$call, packages = blocks$packages, in_session = in_session)
}

# `store`: where the call keeps this side's blocks, if it does: its
# directory and `state`, "held" for a held matrix's (written by this
# session as runs are launched), "writing" while its readers' first pass
# writes them, "stored" once every block is there; and the blocks' columns
# and their names.
side_job <- function(side, first, last, key, seeds, in_session = FALSE, store = NULL) {
  kind <- if (in_session && side$kind == "rows") "held" else side$kind
  if (kind != "held" && (identical(store$state, "stored") || identical(store$state, "held"))) kind <- "call_store"
  # a model's designs, once stored, stand for the blocks on every plan
  if (identical(store$form, "design") && identical(store$state, "stored")) kind <- "design"
  job <- switch(kind,
    design = list(kind = "design", dir = store$dir, about = store$about, first = first),
    stored = list(kind = "stored", dir = side$dir, rows = side$rows[first:last], cols = side$signature$cols,
                  names = if (side$form == "frame") side$names else side$signature$names, first = first),
    call_store = list(kind = "stored", dir = store$dir,
                      rows = if (side$kind == "rows") diff(side$cuts)[first:last] else rep(NA, last - first + 1),
                      cols = store$cols, names = store$names, first = first),
    held = list(kind = "held", key = key, cuts = side$cuts, offset = 0),
    rows = {
      start <- side$cuts[first]
      end <- side$cuts[last + 1]
      list(kind = "rows", matrix = side$matrix[seq.int(start + 1, length.out = end - start), , drop = FALSE],
           cuts = side$cuts[first:(last + 1)], offset = start, first = first)
    },
    list = list(kind = "list", blocks = side$blocks[first:last], first = first),
    functions = list(kind = "functions", blocks = side$blocks[first:last], seeds = seeds[first:last],
                     first = first, write = if (identical(store$state, "writing")) store$dir,
                     frames = if (identical(store$state, "frames")) store$dir))
  job$form <- side$form
  job
}

# A store that storeBlocks() wrote: its blocks are known (rows, columns and
# names) without reading one.
stored_source <- function(store, block_rows) {
  if (identical(store$form, "frame")) {
    stop("blocks is a store of data frames: a model's data, not a matrix's blocks", call. = FALSE)
  }
  if (!is.null(block_rows)) {
    stop("block_rows is for a matrix: a store's blocks are those it was written with", call. = FALSE)
  }
  list(kind = "stored", count = store$count, dir = store$dir, rows = store$rows, form = "matrix",
       signature = list(cols = store$cols, names = store$names))
}
