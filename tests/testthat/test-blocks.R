set.seed(31)
tall <- matrix(rnorm(6000 * 40), 6000)

# A block read from a file of raw doubles.  Made in the global environment,
# so that the function carries its file name and extents and nothing else.
raw_reader <- function(file, rows, cols) {
  force(file)
  force(rows)
  force(cols)
  function() {
    block <- readBin(file, "double", rows * cols)
    dim(block) <- c(rows, cols)  # in place: matrix() would copy the block
    block
  }
}
environment(raw_reader) <- globalenv()

# Blocks of `A` in each of the three forms, four blocks of unequal size; the
# functions read theirs from files, removed when the calling test ends.
block_forms <- function(A) {
  cuts <- list(1:1000, 1001:2500, 2501:2600, 2601:nrow(A))
  pieces <- lapply(cuts, function(rows) A[rows, , drop = FALSE])
  files <- vapply(seq_along(pieces), function(i) tempfile(fileext = ".bin"), "")
  for (i in seq_along(pieces)) writeBin(as.vector(pieces[[i]]), files[i])
  withr::defer(unlink(files), envir = parent.frame())
  readers <- lapply(seq_along(pieces), function(i) raw_reader(files[i], length(cuts[[i]]), ncol(A)))
  list(matrix = list(A, 1500), list = list(pieces, NULL), functions = list(readers, NULL))
}

with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old))
  code
}

run_forms <- function(forms) {
  lapply(forms, function(form) crossprodBlocks(form[[1]], block_rows = form[[2]]))
}

plans <- list(
  multisession = list(future::multisession, workers = 2),
  multicore = list(future::multicore, workers = 2),
  cluster = list(future::cluster, workers = c("localhost", "localhost")),
  batchtools_local = "future.batchtools"
)

test_that("every plan gives the same bits, close to crossprod() of the stacked blocks", {
  # the scheduler backend keeps a folder per session; keep it out of the tests' folder
  withr::local_options(future.cache.path = file.path(tempdir(), "future-cache"))
  forms <- block_forms(tall)
  reference <- with_plan(future::sequential, run_forms(forms))
  for (form in names(reference)) {
    result <- reference[[form]]
    expect_identical(names(result), "crossprod(A)")
    expect_equal(result[[1]], crossprod(tall), tolerance = 1e-12, label = form)
    expect_identical(result[[1]], t(result[[1]]), label = form)
  }
  for (name in names(plans)) {
    plan_args <- plans[[name]]
    if (identical(plan_args, "future.batchtools")) {
      if (!requireNamespace("future.batchtools", quietly = TRUE)) {
        skip("future.batchtools is not installed (make setup installs it)")
      }
      plan_args <- list(future.batchtools::batchtools_local)
    }
    old <- do.call(future::plan, plan_args)
    got <- tryCatch(list(cores = future::value(future::future(trelmora:::numeric_cores_name(),
                                                              packages = "trelmora")),
                         results = run_forms(forms)),
                    finally = future::plan(old))
    if (identical(got$cores, trelmora:::numeric_cores_name())) {
      expect_identical(got$results, reference, label = name)
    } else {
      # workers on another build of the numeric cores (this session emulating an
      # older CPU, say) differ in the last bits, as documented
      expect_equal(got$results, reference, tolerance = 1e-12, label = name)
    }
  }
})

test_that("a single block and zero-row blocks behave as crossprodRcpp()", {
  expect_identical(crossprodBlocks(tall), crossprodRcpp(tall))
  expect_identical(crossprodBlocks(list(tall[1:10, ])), crossprodRcpp(tall[1:10, ]))
  expect_identical(crossprodBlocks(matrix(0, 0, 48)), crossprodRcpp(matrix(0, 0, 48)))
  zero_rows <- list(matrix(0, 0, 5), tall[1:3, 1:5], matrix(0, 0, 5))
  expect_identical(crossprodBlocks(zero_rows), crossprodRcpp(tall[1:3, 1:5]))
  expect_identical(crossprodBlocks(matrix(0, 10, 0))[[1]], matrix(0, 0, 0))
})

test_that("bad blocks are refused with errors that name them", {
  good <- tall[1:10, ]
  cases <- list(
    list(list(), "blocks is an empty list: its number of columns is unknown"),
    list(list(good, 1:4), "block 2 is not a double matrix: it is an object of class integer"),
    list(list(good, good, matrix(1L, 2, 40)),
         "block 3 is not a double matrix: it is a matrix of type integer"),
    list(c(rep(list(good), 6), list(tall[1:10, 1:15])), "block 7 has 15 columns; block 1 has 40"),
    list(list(function() good, function() good[, 1:3]), "block 2 has 3 columns; block 1 has 40"),
    list(list(function() good, function() stop("cannot open file 'part2.bin'")),
         "block 2: cannot open file 'part2.bin'"),
    list(list(function() "a"), "block 1 is not a double matrix: it is an object of class character"),
    list(matrix(1L, 3, 3), "blocks is a matrix of type integer, not a double matrix"),
    list("a", "blocks must be a double matrix, a list of double matrices or a list of functions")
  )
  for (case in cases) {
    err <- expect_error(crossprodBlocks(case[[1]]))
    expect_identical(conditionMessage(err), case[[2]])
  }
  err <- expect_error(crossprodBlocks(list(good, function() stop("gone"))),
                      class = "trelmora_block_error")
  expect_identical(err$block, 2L)
  expect_error(crossprodBlocks(tall, block_rows = 0), "block_rows must be a single number")
})

test_that("each future carries one block, not the whole matrix or list", {
  A <- matrix(rnorm(20000 * 50), 20000)
  block <- A[1:2000, ]
  source <- trelmora:::block_source(A, 2000)
  f <- trelmora:::block_future(source$job(1), 1L)
  shipped <- attr(f$globals, "total_size")
  expect_identical(future::value(f), crossprodRcpp(block)[[1]])
  expect_lt(shipped, as.numeric(object.size(block)) * 1.05 + 64 * 1024)
  expect_gt(shipped, as.numeric(object.size(block)))
  pieces <- lapply(1:10, function(i) A[(i - 1) * 2000 + 1:2000, ])
  g <- trelmora:::block_future(trelmora:::block_source(pieces, NULL)$job(3), 3L)
  expect_lt(attr(g$globals, "total_size"), as.numeric(object.size(block)) * 1.05 + 64 * 1024)
  future::value(g)
})

test_that("one progress step is signalled per block", {
  old <- options(progressr.enable = TRUE)  # off by default outside interactive sessions
  on.exit(options(old))
  updates <- 0
  withCallingHandlers(
    crossprodBlocks(tall, block_rows = 700),
    progression = function(p) if (identical(p$type, "update")) updates <<- updates + p$amount
  )
  expect_identical(updates, ceiling(6000 / 700))
  expect_silent(crossprodBlocks(tall, block_rows = 700))
})

test_that("looking at processes that have gone holds no connection", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc (Linux) to list processes")
  gone <- "999999999"
  held <- function() nrow(showConnections(all = TRUE))
  before <- held()
  for (i in 1:200) {
    expect_identical(command_line(gone), "")
    expect_null(proc_status(gone))
  }
  expect_identical(held(), before)
})

test_that("a worker that dies ends the call with an error naming its block, leaving nothing behind", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc (Linux) to list processes")
  readers <- block_forms(tall)$functions[[1]]
  dying <- readers
  dying[[3]] <- function() tools::pskill(Sys.getpid(), tools::SIGKILL)
  temp_files <- function() list.files(tempdir(), recursive = TRUE, all.files = TRUE)
  for (strategy in list(future::multisession, future::multicore)) {
    with_plan(strategy, workers = 2, {
      crossprodBlocks(readers)  # the plan's workers are up
      temp_before <- temp_files()
      port <- worker_port()
      workers_before <- worker_processes(port)
      err <- withCallingHandlers(
        expect_error(crossprodBlocks(dying), class = "trelmora_block_error"),
        # the forked backend also warns that the killed job delivered nothing
        warning = function(w) invokeRestart("muffleWarning"))
      expect_match(conditionMessage(err), "^block 3: its worker failed")
      expect_identical(err$block, 3L)
      # the backend may take a moment to reap what it started, longer on a
      # loaded machine
      stray <- function() setdiff(worker_processes(port), workers_before)
      for (wait in 1:120) if (length(stray()) > 0) Sys.sleep(0.25)
      left <- stray()
      expect_identical(left, character(),
                       info = paste(vapply(left, process_state, ""), collapse = "; "))
      expect_identical(setdiff(temp_files(), temp_before), character())
    })
  }
})
