# The block store: a directory of one file per block, so that a call reads
# each block once (a reader's, or a held matrix's for workers that do not
# share the session's memory) and every later pass reads it back at the
# page cache's speed.  A file is a header of ten 32-bit integers (a magic
# number, the format's version, rows, columns, a hash of the column names,
# a checksum of the payload, a word kept for later) and then the block's
# doubles, column-major.  Each is written under a temporary name and
# renamed, so that no reader sees a half-written block; whatever is
# truncated, stale or foreign is an error naming the block, never a number.

store_magic <- c(1414679629L, 1112296275L)  # "TRLM", "BLKS"
store_version <- 1L
header_words <- 10L

# The most doubles one readBin() takes: its counts and byte counts are
# 32-bit.
store_chunk <- 2^27

# The doubles a block is written in, a slice at a time: a slice this size
# is copied in the cache, into the same memory each time, where one
# writeBin() of the block would copy it whole into fresh pages first (and
# one large write() is slower, measured, than many of 1 MB).
write_slice <- 2^17

store_file <- function(dir, index) file.path(dir, sprintf("block-%.0f.bin", index))

# 64 bits (two integers) of the doubles' bits, summed natively in place:
# of rows first + 1 .. first + count of the matrix x (the whole of a
# vector), or of a list of columns as though they were one matrix's.
payload_checksum <- function(x, first = 0, count = NROW(x)) {
  if (is.list(x)) return(.Call(trelmora_storeColumnsChecksumRcpp, x, first, count))
  .Call(trelmora_storeChecksumRcpp, x, first, count)
}

# The column names' hash: NULL and character(0) differ, and so do names
# that would paste alike.
names_hash <- function(names) {
  if (is.null(names)) return(payload_checksum(-1))
  names <- enc2utf8(as.character(names))
  codes <- utf8ToInt(paste(ifelse(is.na(names), "", names), collapse = ""))
  payload_checksum(as.double(c(length(names), nchar(names, "bytes"), is.na(names), codes)))
}

# A temporary name no other writer in this process or another takes.
store_counter <- new.env(parent = emptyenv())
temporary_name <- function(file) {
  store_counter$n <- if (is.null(store_counter$n)) 1 else store_counter$n + 1
  sprintf("%s.%d-%.0f.partial", file, Sys.getpid(), store_counter$n)
}

# Writes block `index`, rows first + 1 .. first + count of the double
# matrix A (by default all of it), or of a named list of double columns
# as though they were one matrix's, into the store `dir`.  The directory
# is never made here: a worker that writes after its call has removed the
# store fails instead of leaving files behind.
store_write <- function(dir, index, A, first = 0, count = NROW(if (is.list(A)) A[[1]] else A)) {
  if (!dir.exists(dir)) stop(sprintf("the store's directory %s is not there (or not visible here)", dir),
                             call. = FALSE)
  columns <- if (is.list(A)) A else list(A)
  cols <- if (is.list(A)) length(A) else ncol(A)
  # every word an integer, so that the header is ten 32-bit words
  header <- c(store_magic, store_version, as.integer(count), as.integer(cols),
              names_hash(if (is.list(A)) names(A) else colnames(A)), payload_checksum(A, first, count), 0L)
  stopifnot(is.integer(header), length(header) == header_words)
  file <- store_file(dir, index)
  partial <- temporary_name(file)
  done <- FALSE
  on.exit(if (!done) unlink(partial), add = TRUE)
  con <- file(partial, "wb")
  tryCatch({
    writeBin(header, con)
    buffer <- NULL  # one slice's memory, refilled in place for each slice
    for (column in columns) {
      n <- as.double(count) * NCOL(column)
      for (from in seq(0, by = write_slice, length.out = ceiling(n / write_slice))) {
        buffer <- .Call(trelmora_storeSliceRcpp, column, first, count, from, min(write_slice, n - from), buffer)
        writeBin(buffer, con)
      }
    }
  }, finally = close(con))
  if (!suppressWarnings(file.rename(partial, file))) {
    stop(sprintf("could not rename %s to %s", partial, file), call. = FALSE)
  }
  done <- TRUE
  invisible(file)
}

read_doubles <- function(con, n) {
  if (n <= store_chunk) return(readBin(con, "double", n))
  pieces <- lapply(seq(0, n - 1, by = store_chunk), function(start) {
    readBin(con, "double", min(store_chunk, n - start))
  })
  unlist(pieces, use.names = FALSE)
}

# Block `index` from the store `dir` as a double matrix with `names` as its
# column names, checked against what the store is to hold: `cols` columns
# named `names`, and `rows` rows (NA: any); `as_columns`, as a list of its
# columns, each read into its own vector (not copied out of a matrix),
# with the block's `rows`.
store_read <- function(dir, index, rows, cols, names, as_columns = FALSE) {
  fail <- function(what) stop(block_error(index, sprintf("block %.0f: %s", index, what)))
  file <- store_file(dir, index)
  if (!file.exists(file)) {
    if (!dir.exists(dir)) fail(sprintf("the store's directory %s is not there (or not visible here)", dir))
    fail(sprintf("the store %s has no file for it (%s)", dir, basename(file)))
  }
  size <- file.size(file)
  con <- file(file, "rb")
  on.exit(close(con))
  header <- readBin(con, "integer", header_words)
  if (length(header) < header_words || !identical(header[1:2], store_magic)) {
    fail(sprintf("%s is not a block of this package's store", file))
  }
  if (!identical(header[3], store_version)) {
    fail(sprintf("%s is of the store's format %d; this build reads format %d", file, header[3], store_version))
  }
  if (anyNA(header[4:5]) || any(header[4:5] < 0)) fail(sprintf("%s has a damaged header", file))
  stored_rows <- header[4]
  stored_cols <- header[5]
  if ((!is.na(rows) && stored_rows != rows) || stored_cols != cols ||
      !identical(header[6:7], names_hash(names))) {
    expected <- if (is.na(rows)) sprintf("%d columns", as.integer(cols)) else
      sprintf("%.0f x %d", rows, as.integer(cols))
    fail(sprintf("%s is stale: it holds %.0f x %d%s where the store expects %s", file, stored_rows, stored_cols,
                 if (identical(header[6:7], names_hash(names))) "" else " with other column names", expected))
  }
  n <- as.double(stored_rows) * stored_cols
  expected_size <- 4 * header_words + 8 * n
  if (is.na(size) || size != expected_size) {
    fail(sprintf("%s is %s: %.0f bytes where its header says %.0f", file,
                 if (!is.na(size) && size < expected_size) "truncated" else "longer than its header says",
                 size, expected_size))
  }
  payload <- if (as_columns) lapply(seq_len(stored_cols), function(j) read_doubles(con, stored_rows)) else
    read_doubles(con, n)
  read <- if (as_columns) sum(lengths(payload)) else length(payload)
  if (read != n) fail(sprintf("%s is truncated: %.0f of %.0f doubles read", file, read, n))
  if (!as_columns) dim(payload) <- c(stored_rows, stored_cols)
  if (!identical(payload_checksum(payload, 0, stored_rows), header[8:9])) {
    fail(sprintf("%s fails its checksum: its payload is not what was written", file))
  }
  if (as_columns) return(structure(payload, rows = stored_rows))
  if (!is.null(names)) dimnames(payload) <- list(NULL, names)
  payload
}

# Where a call's own store goes: under the option trelmora.store_dir (a
# directory every worker sees, for plans whose workers run elsewhere) or
# this session's temporary directory, for plans whose workers run on this
# machine.  NULL where no store is to be used: workers elsewhere, and no
# directory named that they would see.
call_store_parent <- function() {
  if (isFALSE(getOption("trelmora.store"))) return(NULL)
  named <- getOption("trelmora.store_dir")
  if (!is.null(named)) return(named)
  if (plan_workers_here()) tempdir() else NULL
}

# Whether the plan's workers run on this machine, where this session's
# temporary directory is theirs to read.
plan_workers_here <- function() {
  strategy <- future::plan("next")
  if (inherits(strategy, c("uniprocess", "sequential", "multicore", "multisession")) ||
      any(grepl("^mirai_", class(strategy))) || plan_evaluates_here()) {
    return(TRUE)
  }
  if (inherits(strategy, "batchtools_local")) return(TRUE)
  if (!inherits(strategy, "cluster")) return(FALSE)
  # a cluster's nodes, by future's backend's own field (future has no public
  # way to ask where a plan's workers are): local where every one is
  hosts <- tryCatch(vapply(future::plan("backend")$workers, function(node) as.character(node$host), ""),
                    error = function(e) NULL)
  length(hosts) > 0 && all(hosts %in% c("localhost", "127.0.0.1", Sys.info()[["nodename"]]))
}

# A new, empty store directory for one call, as blocks$store_dir (which
# close_blocks() removes): named there before it is made, so that a Ctrl-C
# between the two leaves nothing behind.
new_call_store <- function(blocks, parent) {
  dir <- tempfile("trelmora-store-", tmpdir = parent)
  blocks$store_dir <- dir
  if (!dir.create(dir, showWarnings = FALSE, recursive = TRUE)) {
    stop(sprintf("could not make the block store's directory %s", dir), call. = FALSE)
  }
  blocks$store_dir <- normalizePath(dir)
}

#' Read blocks once into a store on disk, for calls that read them again
#'
#' Reads `blocks` (a matrix, a list of matrices, or readers, as
#' [crossprodBlocks()] takes them) once and writes each block into the
#' directory `dir`, one file a block. The object returned is taken as its
#' `x` (or `y`) by [crossprodBlocks()], [covBlocks()], [corBlocks()] and
#' [prcompBlocks()], which then read each block from its file, at the
#' speed of the operating system's page cache once it holds them, instead
#' of calling the readers or parsing the files again: read CSV files once,
#' then take their covariance and their principal components (each a pass
#' or more over every block) from the store.
#'
#' Readers run where the [future::plan()] says, as in [crossprodBlocks()],
#' and each worker writes the blocks it reads, so `dir` must be a directory
#' that every worker sees (any local directory for workers on this
#' machine); a matrix or a list of matrices held in the session is written
#' from the session. The blocks keep their rows, their columns and the
#' first block's column names, and the results are the same bits as from
#' the blocks themselves.
#'
#' @section The files:
#' Each block's file is a header (a magic number, the format's version, the
#' rows, the columns, a hash of the column names and a checksum of the
#' payload) and then the block's doubles, column-major; each is written
#' under a temporary name and renamed, so that a block half written is
#' never read. A file that is truncated, that holds another shape or other
#' column names than the store's index says (stale), that fails its
#' checksum, or that is no block file at all is an error naming its block
#' (class `"trelmora_block_error"`), never a wrong number. The store's
#' index, `index.rds`, says how many blocks there are and their shapes.
#'
#' The store stays until it is removed, by [removeStore()] or with the
#' directory; [openStore()] gives the object again, in another session
#' too. Calls that read readers' blocks more than once (such as
#' [prcompBlocks()]) keep a store of their own for the call under
#' [tempdir()] (or the directory that the option `trelmora.store_dir`
#' names, for workers on other machines) and remove it when they end,
#' however they end; so do calls on socket workers (`multisession`,
#' `cluster` on this machine, \pkg{future.mirai}'s) for a matrix held in the
#' session, which the session writes there once instead of sending its rows
#' to every future. `options(trelmora.store = FALSE)` turns both off.
#'
#' @inheritParams crossprodBlocks
#' @param blocks The blocks, in any form that [crossprodBlocks()] takes as
#'   `x`.
#' @param dir The store's directory: new, or empty; made if need be.
#' @param frames Whether the blocks are data frames (a model's data, in the
#'   forms [lmBlocks()] takes): by default, where `blocks` is one or holds
#'   one; give `TRUE` for readers that return them. Their columns are kept
#'   as doubles, factor and character columns as codes beside their levels
#'   (and a factor's contrasts), and [storeFrame()] gives a block back as
#'   the data frame it was. [lmBlocks()] and [glmBlocks()] take such a
#'   store as their `data`.
#' @return An object of class `"trelmora_store"`: `dir`, `count` (the
#'   blocks), `rows` (each block's), `cols` and `names` (the column names,
#'   or `NULL`).
#' @seealso [crossprodBlocks()], [prcompBlocks()]
#' @include reductions.R
#' @export
#' @examples
#' A <- matrix(rnorm(3000 * 20), 3000)
#' files <- vapply(1:3, function(i) tempfile(fileext = ".rds"), "")
#' for (i in 1:3) saveRDS(A[(i - 1) * 1000 + 1:1000, ], files[i])
#' readers <- lapply(files, function(file) function() readRDS(file))
#' store <- storeBlocks(readers, tempfile("store"))   # each file read once
#' all.equal(covBlocks(store), cov(A))
#' pc <- prcompBlocks(store, k = 2)                    # passes read the store
#' removeStore(store)
#' unlink(files)
storeBlocks <- function(blocks, dir, block_rows = NULL, scheduling = 1,
                        frames = is.data.frame(blocks) || (is.list(blocks) && any(vapply(blocks, is.data.frame, NA)))) {
  if (!is.character(dir) || length(dir) != 1 || is.na(dir) || !nzchar(dir)) {
    stop("dir must be a single directory name", call. = FALSE)
  }
  if (dir.exists(dir) && length(list.files(dir, all.files = TRUE, no.. = TRUE)) > 0) {
    stop(sprintf("%s already holds files: storeBlocks() writes into a new or empty directory", dir),
         call. = FALSE)
  }
  made <- !dir.exists(dir)
  if (made && !dir.create(dir, showWarnings = FALSE, recursive = TRUE)) {
    stop(sprintf("could not make the directory %s", dir), call. = FALSE)
  }
  dir <- normalizePath(dir)
  done <- FALSE
  on.exit(if (!done) {
    if (made) {
      unlink(dir, recursive = TRUE)
    } else {
      unlink(list.files(dir, full.names = TRUE, all.files = TRUE, no.. = TRUE))
    }
  }, add = TRUE)
  prepared <- new.env(parent = emptyenv())
  on.exit(close_blocks(prepared), add = TRUE)
  if (inherits(blocks, "trelmora_store")) {
    stop("blocks is a store already: its blocks need no storing again", call. = FALSE)
  }
  form <- if (isTRUE(frames)) "frame" else "matrix"
  prepare_blocks(prepared, blocks, NULL, block_rows, scheduling, form = form)
  side <- prepared$source$sides$x
  if (side$kind == "functions") {
    # each block written where its reader runs
    prepared$stores$x <- list(dir = dir, state = "writing")
    got <- run_pass(prepared, "block_rows", signature = TRUE)
    rows <- got$value
    signature <- got$signature
  } else if (side$kind %in% c("held", "rows")) {
    rows <- diff(side$cuts)
    for (i in seq_along(rows)) {
      if (form == "frame") {
        store_write_frame(dir, i, side$matrix, seq.int(side$cuts[i] + 1, length.out = rows[i]))
      } else {
        store_write(dir, i, side$matrix, side$cuts[i], rows[i])
      }
    }
    signature <- side$signature
  } else {
    rows <- vapply(side$blocks, nrow, 0)
    for (i in seq_along(rows)) {
      if (form == "frame") store_write_frame(dir, i, side$blocks[[i]]) else store_write(dir, i, side$blocks[[i]])
    }
    signature <- side$signature
  }
  if (form == "frame") {
    # a data frame's columns as block 1 has them
    first <- readRDS(frame_columns_file(dir, 1))
    signature <- list(cols = length(first$names), names = first$names)
  }
  store <- structure(class = "trelmora_store", list(
    dir = dir, count = length(rows), rows = as.double(rows), cols = signature$cols, names = signature$names,
    form = form))
  index <- file.path(dir, "index.rds")
  partial <- temporary_name(index)
  saveRDS(c(list(version = store_version), unclass(store)[c("count", "rows", "cols", "names", "form")]), partial)
  file.rename(partial, index)
  done <- TRUE
  store
}

# What storeBlocks() learns of readers' blocks in its pass: their rows, in
# block order.
register_reduction("block_rows", leaf = function(x, y, params) x$count, combine = function(left, right) c(left, right))

#' @rdname storeBlocks
#' @param store A store that [storeBlocks()] made (or its directory).
#' @return `openStore()`: the store in `dir`, as `storeBlocks()` returned it.
#' @export
openStore <- function(dir) {
  index <- file.path(dir, "index.rds")
  if (!file.exists(index)) stop(sprintf("%s holds no block store (no index.rds)", dir), call. = FALSE)
  known <- readRDS(index)
  if (!identical(known$version, store_version)) {
    stop(sprintf("the store in %s is of format %s; this build reads format %d", dir, format(known$version),
                 store_version), call. = FALSE)
  }
  structure(class = "trelmora_store", list(dir = normalizePath(dir), count = known$count, rows = known$rows,
                                           cols = known$cols, names = known$names, form = known$form))
}

#' @rdname storeBlocks
#' @return `removeStore()`: the directory removed, invisibly. Only a
#'   directory that holds a store's index is removed.
#' @export
removeStore <- function(store) {
  dir <- if (inherits(store, "trelmora_store")) store$dir else store
  if (!is.character(dir) || length(dir) != 1 || !file.exists(file.path(dir, "index.rds"))) {
    stop("store must be a block store, or the directory of one", call. = FALSE)
  }
  unlink(dir, recursive = TRUE)
  invisible(dir)
}

#' @export
print.trelmora_store <- function(x, ...) {
  cat(sprintf("A block store of %.0f blocks, %.0f x %d in all, in %s\n", x$count, sum(x$rows), as.integer(x$cols),
              x$dir))
  invisible(x)
}

# A data frame's block is stored as a double matrix of its columns (factor
# and character columns as their codes) beside a small file of what each
# column was and its levels, written first: the block's file, renamed
# last, says the block is there.
frame_columns_file <- function(dir, index) sub("[.]bin$", ".columns.rds", store_file(dir, index))

# How store_write_frame() keeps a column: "factor" or "ordered" (codes,
# beside their levels and the factor's other attributes), "character"
# (codes), "double", "integer" or "logical"; NA for a column it does not
# keep as it is.
stored_kind <- function(column) {
  if (is.factor(column)) return(if (is.ordered(column)) "ordered" else "factor")
  if (!is.null(attributes(column))) return(NA_character_)
  if (is.character(column)) return("character")
  if (is.double(column) || is.integer(column) || is.logical(column)) return(typeof(column))
  NA_character_
}

# Whether store_write_frame() keeps every column of the data frame `block`
# as it is.
frame_storable <- function(block) {
  if (is.matrix(block)) return(is.numeric(block) || is.logical(block))
  !anyNA(vapply(block, stored_kind, ""))
}

# A small file beside a block's, written under a temporary name and renamed.
write_renamed_rds <- function(value, file) {
  partial <- temporary_name(file)
  saveRDS(value, partial)
  if (!file.rename(partial, file)) stop(sprintf("could not rename %s to %s", partial, file), call. = FALSE)
}

read_block_rds <- function(file, index) {
  tryCatch(readRDS(file), error = function(e) {
    stop(block_error(index, sprintf("block %.0f: %s cannot be read: %s", index, file, conditionMessage(e))))
  })
}

# Writes block `index` of a store of data frames: the data frame `block`, or
# its rows `rows` (each column cut alone).
store_write_frame <- function(dir, index, block, rows = NULL) {
  if (!is.null(rows) && !is.data.frame(block)) {
    block <- block[rows, , drop = FALSE]
    rows <- NULL
  }
  block <- as.data.frame(block)
  count <- if (is.null(rows)) nrow(block) else length(rows)
  kinds <- character(ncol(block))
  levels <- vector("list", ncol(block))
  others <- vector("list", ncol(block))
  columns <- vector("list", ncol(block))
  for (j in seq_along(block)) {
    column <- block[[j]]
    # a held frame's rows taken column by column: `[.data.frame` spends as
    # long again on row names
    if (!is.null(rows) && is.null(dim(column))) column <- column[rows]
    kinds[j] <- stored_kind(column)
    if (is.na(kinds[j])) {
      stop(block_error(index, sprintf("block %.0f: column %s is of class %s, which the store does not keep", index,
                                      names(block)[j], paste(class(column), collapse = "/"))))
    }
    if (is.factor(column)) {
      levels[[j]] <- levels(column)
      # a factor's own contrasts, and whatever else it carries
      others[[j]] <- attributes(column)[setdiff(names(attributes(column)), c("levels", "class"))]
      column <- as.integer(column)
    } else if (kinds[j] == "character") {
      levels[[j]] <- sort(unique(column[!is.na(column)]))
      column <- match(column, levels[[j]])
    }
    columns[[j]] <- as.double(column)
  }
  names(columns) <- names(block)
  write_renamed_rds(list(names = names(block), kinds = kinds, levels = levels, attributes = others),
                    frame_columns_file(dir, index))
  store_write(dir, index, columns, count = count)
}

#' @rdname storeBlocks
#' @param index A block's number.
#' @return `storeFrame()`: block `index` of a store of data frames, as the
#'   data frame that was stored (factors with their levels and contrasts,
#'   character, logical, integer and double columns as they were), its rows
#'   numbered from 1: row names are not kept.
#' @export
storeFrame <- function(store, index) {
  if (!inherits(store, "trelmora_store") || !identical(store$form, "frame")) {
    stop("store must be a block store of data frames", call. = FALSE)
  }
  if (!is.numeric(index) || length(index) != 1 || is.na(index) || index < 1 || index > store$count ||
      index != floor(index)) {
    stop(sprintf("index must be a block's number, from 1 to %.0f", store$count), call. = FALSE)
  }
  store_read_frame(store$dir, index, store$rows[index], store$names)
}

# Block `index` of a store of data frames in `dir`, as the data frame it
# was: `rows` rows (NA: any) of the columns `names` (NULL: those its own
# file of columns names).
store_read_frame <- function(dir, index, rows, names) {
  columns_file <- frame_columns_file(dir, index)
  known <- read_block_rds(columns_file, index)
  if (is.null(names)) names <- known$names
  if (!identical(known$names, names)) {
    stop(block_error(index, sprintf("block %.0f: %s is stale: other columns than the store's", index, columns_file)))
  }
  read <- store_read(dir, index, rows, length(names), names, as_columns = TRUE)
  columns <- lapply(seq_along(known$names), function(j) {
    column <- read[[j]]
    switch(known$kinds[j],
           double = column,
           integer = as.integer(column),
           logical = as.logical(column),
           character = known$levels[[j]][column],
           factor = , ordered = {
             column <- structure(as.integer(column), levels = known$levels[[j]],
                                 class = if (known$kinds[j] == "ordered") c("ordered", "factor") else "factor")
             attributes(column) <- c(attributes(column), known$attributes[[j]])
             column
           })
  })
  names(columns) <- known$names
  structure(columns, class = "data.frame", row.names = .set_row_names(attr(read, "rows")))
}
