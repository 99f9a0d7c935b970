# Errors about blocks: class "trelmora_block_error", then the classes of the
# condition they stand for, so that handlers for either catch them; the
# block's index in `block`, the original condition in `parent`.

block_error <- function(index, message, parent = NULL) {
  inherited <- if (inherits(parent, "condition")) setdiff(class(parent), c("error", "condition"))
  classes <- unique(c("trelmora_block_error", inherited, "error", "condition"))
  structure(class = classes, list(message = message, call = NULL, block = as.integer(index),
                                  parent = parent))
}

# Any failure while block `index` was made or reduced, named.  A block error
# from a nested call (a reader that itself reduces blocks) is about that
# call's blocks, so it is named anew as this block's.
block_failed <- function(index, e) {
  block_error(index, sprintf("block %.0f: %s", index, conditionMessage(e)), e)
}

# `form`: "matrix" for the matrix reductions, "frame" for the models,
# whose blocks are data frames (or numeric matrices with column names).
check_block <- function(block, index, form = "matrix") {
  if (form == "frame") {
    if (is_frame_block(block)) return(invisible())
    what <- if (is.matrix(block)) sprintf("a matrix of type %s%s", typeof(block),
                                          if (is.null(colnames(block))) " without column names" else "") else
      paste("an object of class", paste(class(block), collapse = "/"))
    stop(block_error(index, sprintf("block %.0f is not a data frame: it is %s", index, what)))
  }
  if (!is.matrix(block) || !is.double(block)) {
    what <- if (is.matrix(block)) paste("a matrix of type", typeof(block)) else
      paste("an object of class", paste(class(block), collapse = "/"))
    stop(block_error(index, sprintf("block %.0f is not a double matrix: it is %s", index, what)))
  }
}

is_frame_block <- function(block) {
  is.data.frame(block) || (is.matrix(block) && is.numeric(block) && !is.null(colnames(block)))
}

# A block's shape as the reduction sees it: its columns and their names.  A
# model's blocks are alike whatever their columns: the model says which it
# needs, block by block.
block_signature <- function(block, form = "matrix") {
  if (form == "frame") return(list(cols = 0L, names = NULL))
  list(cols = ncol(block), names = colnames(block))
}

# The error for block `index`, whose signature differs from block 1's; NULL
# where they agree.  Two sources' signatures are compared side by side, and
# the error says which side.
signature_error <- function(index, signature, first) {
  if (is.null(signature$cols)) {
    for (side in c("x", "y")) {
      err <- signature_error(index, signature[[side]], first[[side]])
      if (!is.null(err)) {
        err$message <- sub(sprintf("^block %.0f", index), sprintf("block %.0f of %s", index, side), err$message)
        return(err)
      }
    }
    return(NULL)
  }
  if (signature$cols != first$cols) {
    return(block_error(index, sprintf("block %.0f has %d columns; block 1 has %d",
                                      index, signature$cols, first$cols)))
  }
  if (!identical(signature$names, first$names)) {
    what <- if (is.null(signature$names)) "has no column names" else if (is.null(first$names))
      "has column names where block 1 has none" else "has other column names than block 1"
    return(block_error(index, sprintf("block %.0f %s", index, what)))
  }
  NULL
}

# A worker that could not run a block: a missing package is said so; any
# other failure of the backend is the worker's, which may have to be started
# again.
worker_failed <- function(index, e) {
  message <- conditionMessage(e)
  if (grepl("there is no package called", message, fixed = TRUE)) {
    text <- sprintf("block %.0f: the plan's worker cannot load a package it needs: %s", index, message)
  } else {
    text <- sprintf(paste(
      "block %.0f: its worker failed: %s\nIf the plan's workers have stopped, start them again by",
      "setting the plan once more (future::plan())."), index, message)
  }
  block_error(index, text, e)
}

# Passes an interrupt on to the caller as R passes Ctrl-C: to its handlers
# of "interrupt", and with none of them, back to the top level.
interrupt_caller <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
  invokeRestart("abort")
}

# A later pass's rows of each block (`rows`, in block order) against the
# first pass's: a reader read again must give the rows it gave.
check_rows_as_first <- function(rows, first) {
  changed <- which(rows != first)
  if (length(changed) == 0) return(invisible())
  i <- changed[1]
  stop(block_error(i, sprintf("block %.0f: it has %.0f rows; on the first pass it had %.0f", i, rows[i], first[i])))
}
