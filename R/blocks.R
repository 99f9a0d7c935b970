#' Cross-product of row blocks, on whatever future backend is set
#'
#' Computes `t(A) %*% A` for a matrix `A` given as row blocks `A1`, `A2`, ...,
#' as the sum of the blocks' cross-products `t(Ai) %*% Ai`. Each
#' block's cross-product is computed by [crossprodRcpp()] in a future
#' (package \pkg{future}), so the blocks run where the user's
#' [future::plan()] says: in this R session (the default, `sequential`), in
#' parallel on this machine (`multisession`, `multicore`), on other machines
#' (`cluster`) or on a batch scheduler (\pkg{future.batchtools}). The package
#' never chooses a plan.
#'
#' At most as many blocks are in flight as the plan has workers
#' ([future::nbrOfWorkers()]), and each future carries only its own block (or
#' its function), never the whole matrix or the whole list.
#'
#' @section Identical results on every plan:
#' The blocks' cross-products are added in block order, one after another, in
#' the calling session. So for a given list of blocks the result is identical
#' bit for bit whatever the plan and however many workers it has, provided
#' every worker runs the same build of this package on the same kind of CPU
#' (the numeric cores chosen for the CPU change the last bits). It equals
#' `crossprodRcpp()` of the stacked blocks up to rounding, not bit for bit,
#' since the sums are formed in another order.
#'
#' @section Progress:
#' One \pkg{progressr} step is signalled per block, as its cross-product is
#' added. Nothing is shown unless progress is asked for, for instance with
#' `progressr::with_progress(crossprodBlocks(blocks))` or
#' `progressr::handlers(global = TRUE)`.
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
#'   last block may have fewer). The default gives blocks of about 32 MB
#'   (2^22 doubles) and depends on the number of columns only, never
#'   on the plan, so that the result does not either.
#' @return A list of length 1 whose only element, named `"crossprod(A)"`, is
#'   the `n x n` matrix `t(A) %*% A`, symmetric bit for bit, as
#'   [crossprodRcpp()] gives.
#' @details Errors name the block: a block that is not a double matrix, one
#'   whose number of columns differs from the first block's, a function that
#'   fails, and a worker that dies while it processes a block. Such errors
#'   have class `"trelmora_block_error"` and carry the block's index as
#'   `block`. On an error, the blocks still in flight are waited for, so that
#'   no worker is left busy and no backend leaves files behind. An empty list
#'   is refused, since its number of columns is unknown.
#' @seealso [crossprodRcpp()], [future::plan()], [progressr::with_progress()]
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
#' }
crossprodBlocks <- function(blocks, block_rows = NULL) {
  source <- block_source(blocks, block_rows)
  progress <- progressr::progressor(steps = source$count)
  workers <- max(1L, as.integer(future::nbrOfWorkers()))
  pending <- list()
  # on any exit, wait for the blocks still in flight: their workers are then
  # free, and backends that keep files per future remove them
  on.exit(for (f in pending) try(future::value(f), silent = TRUE))
  total <- NULL
  first_cols <- NA_integer_
  next_block <- 1L
  for (index in seq_len(source$count)) {
    while (next_block <= source$count && length(pending) < workers) {
      pending[[length(pending) + 1L]] <- block_future(source$job(next_block), next_block)
      next_block <- next_block + 1L
    }
    product <- block_value(pending[[1L]], index)
    pending[[1L]] <- NULL
    if (index == 1L) first_cols <- ncol(product)
    if (ncol(product) != first_cols) stop(columns_differ(index, ncol(product), 1L, first_cols))
    total <- if (is.null(total)) product else total + product
    progress()
  }
  list("crossprod(A)" = total)
}

# The blocks as a count and a job per block: the block itself or the function
# that makes it.  A matrix's blocks are cut only when their turn comes.
block_source <- function(blocks, block_rows) {
  if (is.matrix(blocks)) {
    if (!is.double(blocks)) {
      stop(sprintf("blocks is a matrix of type %s, not a double matrix", typeof(blocks)),
           call. = FALSE)
    }
    if (is.null(block_rows)) block_rows <- max(1, floor(2^22 / max(1, ncol(blocks))))
    if (!is.numeric(block_rows) || length(block_rows) != 1 || is.na(block_rows) ||
        block_rows < 1) {
      stop("block_rows must be a single number of at least 1", call. = FALSE)
    }
    block_rows <- floor(block_rows)
    rows <- nrow(blocks)
    count <- max(1, ceiling(rows / block_rows))
    return(list(count = count, job = function(i) {
      first <- (i - 1) * block_rows
      blocks[seq.int(first + 1, length.out = max(0, min(block_rows, rows - first))), ,
             drop = FALSE]
    }))
  }
  if (!is.list(blocks) || is.object(blocks)) {
    stop("blocks must be a double matrix, a list of double matrices or a list of functions",
         call. = FALSE)
  }
  if (length(blocks) == 0) {
    stop("blocks is an empty list: its number of columns is unknown", call. = FALSE)
  }
  cols <- NA_integer_
  for (i in seq_along(blocks)) {
    block <- blocks[[i]]
    if (is.function(block)) next
    check_block(block, i)
    if (is.na(cols)) {
      cols <- ncol(block)
      first <- i
    } else if (ncol(block) != cols) {
      stop(columns_differ(i, ncol(block), first, cols))
    }
  }
  list(count = length(blocks), job = function(i) blocks[[i]])
}

# An error about block `index`, with the block's index for handlers.
block_error <- function(index, message, parent = NULL) {
  structure(class = c("trelmora_block_error", "error", "condition"),
            list(message = message, call = NULL, block = index, parent = parent))
}

columns_differ <- function(index, cols, first, first_cols) {
  block_error(index, sprintf("block %d has %d columns; block %d has %d",
                             index, cols, first, first_cols))
}

check_block <- function(block, index) {
  if (!is.matrix(block) || !is.double(block)) {
    what <- if (is.matrix(block)) paste("a matrix of type", typeof(block)) else
      paste("an object of class", paste(class(block), collapse = "/"))
    stop(block_error(index, sprintf("block %d is not a double matrix: it is %s", index, what)))
  }
}

# The future for one block, carrying only that block or its function.  The
# job travels inside a list: a function given as a global of its own has the
# variables of its environment that share a name with a base function (such
# as `file`) replaced by that function.
block_future <- function(job, index) {
  future::future(block_crossprod(job[[1L]], index),
                 globals = list(job = list(job), index = index, block_crossprod = block_crossprod),
                 packages = "trelmora", seed = NULL, label = sprintf("block %d", index))
}

# Runs where the block is processed.
block_crossprod <- function(job, index) {
  block <- job
  if (is.function(job)) {
    block <- tryCatch(job(), error = function(e) {
      stop(block_error(index, sprintf("block %d: %s", index, conditionMessage(e)), e))
    })
  }
  check_block(block, index)
  crossprodRcpp(block)[[1L]]
}

# The block's cross-product, or an error naming the block when its worker
# failed (died, or could not be reached).
block_value <- function(f, index) {
  tryCatch(future::value(f), FutureError = function(e) {
    stop(block_error(index, sprintf("block %d: its worker failed: %s", index,
                                    conditionMessage(e)), e))
  })
}
