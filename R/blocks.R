# The front end of the block reductions; the engine is in reduce.R.

#' Cross-product of row blocks, on whatever future backend is set
#'
#' Computes `t(A) %*% A` for a matrix `A` given as row blocks `A1`, `A2`, ...,
#' as the sum of the blocks' cross-products `t(Ai) %*% Ai`, each computed by
#' the numeric cores of [crossprodRcpp()]; with `y`, `t(A) %*% B` for `B`
#' given as row blocks alongside (`crossprod(x, y)`). The blocks run where the
#' user's [future::plan()] says:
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
#' the runs' sums along the same tree, in whatever order they arrive. Runs
#' are handed to whichever worker is free, and at most as many are in flight
#' as the plan has workers ([future::nbrOfWorkers()]); on a batch scheduler,
#' or any plan with unbounded workers, at most 16 (each job costs seconds to
#' submit and start), fewer where the plan's `workers` says so.
#'
#' `scheduling` has the meaning of \pkg{future.apply}'s `future.scheduling`:
#' `1` or `TRUE` (the default) gives one run per worker, which suits blocks
#' that cost alike (each future costs a fork under `multicore`, or tens of
#' milliseconds of latency on socket workers); `2` two runs per worker;
#' `Inf` or `FALSE` one future per block, which balances readers whose
#' blocks cost unevenly; `0` one future for all blocks. The summation tree
#' does not depend on it, so neither do the bits.
#'
#' On a plan whose workers run on this machine (`multicore`,
#' `multisession`, \pkg{future.mirai}'s), a pass over data the session
#' holds first times block 1 here; where the other blocks' products would
#' cost less than the plan's futures take to start (and, on socket
#' workers, to receive the rows), they run in this session too, and where
#' they cost a few futures' worth, in fewer futures than `scheduling`
#' asks. Later passes of the same call (as in [prcompBlocks()]) decide from
#' what the earlier ones cost. So more workers never make a cheap call much
#' slower than `sequential`; the bits are the same either way.
#'
#' A matrix held in the session is never copied whole. Under `sequential`
#' and `multicore` (whose forked workers share the session's memory) each
#' block is read in place. On socket workers of this machine
#' (`multisession`, `cluster` on `localhost`, \pkg{future.mirai}'s, and
#' wherever the option `trelmora.store_dir` names a directory that every
#' worker sees) the session writes the blocks once into a store of the
#' call's own (see [storeBlocks()]), from which the workers read them; the
#' store is removed when the call ends. On other plans each future carries its own run's
#' rows, cut once, at most 64 MB of them (and at most an eighth of
#' `future.globals.maxSize`), so that no future meets future's limit on
#' globals; the session's copy of a run's rows is let go as soon as the
#' future has taken them, and no more runs are out than the plan has
#' workers. A single block larger than `future.globals.maxSize` cannot be
#' shipped: choose a smaller `block_rows`. Shipping costs what serializing
#' the rows and sending them costs, which on socket workers can exceed the
#' products themselves; see the package's README for measurements.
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
#' A call shows one \pkg{progressr} bar of one step per block, signalled
#' where the block is processed. A call of several passes (a glm, principal
#' components) advances the same bar by part of a step per block on each
#' pass, and fills it when it ends. Nothing is shown unless progress is
#' asked for, for instance
#' with `progressr::with_progress(crossprodBlocks(blocks))` or
#' `progressr::handlers(global = TRUE)`.
#'
#' @section Errors and interrupts:
#' Errors name the block: a block that is not a double matrix, one whose
#' number of columns or column names differ from block 1's, a function that
#' fails, a block whose cross-product fails, and a worker that dies while it
#' processes a block (the worker says which block it starts). Such errors
#' have class `"trelmora_block_error"`, followed by the classes of the
#' original condition, so handlers for either catch them; the block's index
#' is in `block` and the original condition in `parent`. Every future in
#' flight is polled, and the first failure found is reported as soon as it
#' is found; a block whose columns differ from block 1's is reported once
#' block 1's are known. A worker that died is named as such, and the plan's
#' workers may then have to be started again with [future::plan()]; a
#' worker that cannot load a package is said to lack it.
#'
#' On an error or an interrupt, blocks still running are stopped: under
#' `multicore` their forked processes are ended, and on other plans their
#' futures are cancelled ([future::cancel()]), which interrupts their
#' workers, so that none is left computing for a call that is gone; a
#' batch job that was being submitted when the interrupt came is cancelled
#' too. Under `sequential` the interrupt stops the reader or the block at
#' hand, as it would any R code. A future that its backend cannot cancel
#' is left running, but the error or the interrupt still reaches the
#' caller at once (an interrupt says which blocks were still running), and
#' the next call waits for it, with a message, before it starts; only a
#' batch job is waited for after an error. Once every future's value is in,
#' no backend leaves files behind: the batch registries of failed jobs are
#' removed too.
#'
#' @section Two sources:
#' `x` and `y` are row-aligned: block `i` of `y` has the rows of block `i` of
#' `x`, and a block whose row count differs between the two is a block
#' error naming it. Two matrices are cut alike (`block_rows`); a matrix
#' beside a list is cut as the list is, at its blocks' row counts where the
#' list holds matrices only, otherwise into as many blocks of `block_rows`
#' rows (by default the rows shared out evenly). Readers of both sides run
#' where the block is processed, each with its own random-number stream.
#'
#' @param x One of:
#'   * a double matrix, split into blocks of `block_rows` rows;
#'   * a list of double matrices with the same number of columns;
#'   * a list of functions without arguments, each returning one such
#'     matrix. Each is called where its block is processed, so a worker can
#'     read its own data (a file, a database, a memory-mapped matrix) and the
#'     calling session never holds `A`. A function's environment travels
#'     with it: keep it small;
#'   * a store that [storeBlocks()] wrote, whose blocks are read from their
#'     files.
#' @param y `NULL`, or a second source of any of those forms, row-aligned
#'   with `x` (see Two sources); a plain numeric vector is one column, as
#'   [stats::cov()] takes it.
#' @param block_rows For a matrix, the number of rows per block (the
#'   last block may have fewer); `Inf` makes the matrix one block. The
#'   default gives blocks of 2^22 doubles (32 MB) and depends on the number
#'   of columns only, never on the plan, so that the result does not either.
#'   Refused for a list, whose blocks are its elements.
#' @param scheduling Runs per worker: `1` or `TRUE` (the default), `2`,
#'   ..., `Inf` or `FALSE` for one future per block, `0` for one future in
#'   all (see Futures).
#' @return A list of length 1 whose only element, named `"crossprod(A)"`, is
#'   the `n x n` matrix `t(A) %*% A`, symmetric bit for bit, as
#'   [crossprodRcpp()] gives; with `y`, the element is named
#'   `"crossprod(x, y)"` and is the `ncol(x) x ncol(y)` matrix `t(A) %*% B`,
#'   with x's and y's first blocks' column names as dimnames.
#' @details An empty list is refused, since its number of columns is unknown.
#' @seealso [covBlocks()], [crossprodRcpp()], [future::plan()],
#'   [progressr::with_progress()]
#' @include reductions.R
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
#' # two sources: the matrix against a column of responses, cut alike
#' y <- matrix(rnorm(3000), 3000)
#' all.equal(crossprodBlocks(A, y, block_rows = 1000)[["crossprod(x, y)"]], crossprod(A, y))
#'
#' \dontrun{
#' future::plan(future::multisession, workers = 4)
#' crossprodBlocks(readers)
#'
#' # on a Slurm cluster, with future.batchtools' own template
#' future::plan(future.batchtools::batchtools_slurm)
#' crossprodBlocks(readers)
#' }
crossprodBlocks <- function(x, y = NULL, block_rows = NULL, scheduling = 1) {
  if (is.null(y)) return(list("crossprod(A)" = reduce_blocks(x, block_rows, "crossprod", scheduling)))
  got <- reduce_blocks(x, block_rows, "crossprod_pair", scheduling, y = y, signature = TRUE)
  product <- got$value
  names <- list(got$signature$x$names, got$signature$y$names)
  if (!is.null(names[[1]]) || !is.null(names[[2]])) dimnames(product) <- names
  list("crossprod(x, y)" = product)
}
