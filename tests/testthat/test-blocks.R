# Every plan, interrupts and dead workers: minutes, left to the suite's own
# runner (R CMD check skips them).
skip_on_cran()

set.seed(31)
tall <- matrix(rnorm(6000 * 40), 6000)

test_that("every scheduling gives the same bits", {
  forms <- block_forms(tall)
  reference <- run_forms(forms)
  for (scheduling in c(2, Inf)) {
    got <- lapply(forms, function(form) crossprodBlocks(form[[1]], block_rows = form[[2]], scheduling = scheduling))
    expect_identical(got, reference, label = paste("scheduling", scheduling))
  }
  got <- under_plans(lapply(forms, function(form) crossprodBlocks(form[[1]], block_rows = form[[2]], scheduling = Inf)),
                     c("multisession, 3 workers", "multicore, 5 workers"))
  expect_same_under_plans(got, reference)
})

test_that("every plan and worker count gives the same bits, close to crossprod()", {
  forms <- block_forms(tall)
  reference <- with_plan(future::sequential, run_forms(forms))
  for (form in names(reference)) {
    result <- reference[[form]]
    expect_identical(names(result), "crossprod(A)")
    expect_equal(result[[1]], crossprod(tall), tolerance = 1e-12, label = form)
    expect_identical(result[[1]], t(result[[1]]), label = form)
  }
  expect_same_under_plans(under_plans(run_forms(forms)), reference)
})

test_that("the sum follows a fixed pairwise tree, whatever the grouping into futures", {
  A <- tall[1:1300, 1:7]
  product <- function(rows) crossprodRcpp(A[rows, , drop = FALSE])[[1]]
  P <- lapply(1:13, function(i) product((i - 1) * 100 + 1:100))
  # aligned pairs, then pairs of pairs; a node cut short by the last block is
  # its left half
  tree <- (((P[[1]] + P[[2]]) + (P[[3]] + P[[4]])) + ((P[[5]] + P[[6]]) + (P[[7]] + P[[8]]))) +
    (((P[[9]] + P[[10]]) + (P[[11]] + P[[12]])) + P[[13]])
  for (futures in 1:13) {
    expect_identical(sum_in_runs(A, 100, futures), tree, label = paste(futures, "futures"))
  }
  expect_identical(sum_in_runs(A[1:300, ], 100, 2), (P[[1]] + P[[2]]) + P[[3]])
  for (count in c(2, 5, 16, 17)) {
    B <- tall[seq_len(count * 10), 1:3]
    sums <- lapply(seq_len(count), function(f) sum_in_runs(B, 10, f))
    expect_true(all(vapply(sums, identical, NA, sums[[1]])), label = paste(count, "blocks"))
  }
})

test_that("pairwise sums over many blocks are exact where a running sum is not", {
  # 2^14 one-row blocks of 0.1: every partial sum of the tree is a power of
  # two times fl(0.1^2), so the tree is exact; a running sum drifts
  blocks <- matrix(0.1, 2^14, 1)
  square <- 0.1 * 0.1
  running <- 0
  for (i in seq_len(nrow(blocks))) running <- running + square
  pairwise <- crossprodBlocks(blocks, block_rows = 1)[[1]][1, 1]
  expect_identical(pairwise, 2^14 * square)
  expect_false(identical(running, 2^14 * square))
  expect_lt(abs(pairwise - 2^14 * square), abs(running - 2^14 * square))
})

test_that("a single block, zero-row blocks and block_rows = Inf behave as crossprodRcpp()", {
  expect_identical(crossprodBlocks(tall), crossprodRcpp(tall))
  expect_identical(crossprodBlocks(tall, block_rows = Inf), crossprodRcpp(tall))
  expect_identical(crossprodBlocks(list(tall[1:10, ])), crossprodRcpp(tall[1:10, ]))
  expect_identical(crossprodBlocks(matrix(0, 0, 48)), crossprodRcpp(matrix(0, 0, 48)))
  zero_rows <- list(matrix(0, 0, 5), tall[1:3, 1:5], matrix(0, 0, 5))
  expect_identical(crossprodBlocks(zero_rows), crossprodRcpp(tall[1:3, 1:5]))
  expect_identical(crossprodBlocks(matrix(0, 10, 0))[[1]], matrix(0, 0, 0))
})

test_that("matrices leave the session's random numbers alone; readers take one draw", {
  after <- function(code) {
    set.seed(3)
    force(code)
    runif(1)
  }
  untouched <- after(NULL)
  expect_identical(after(crossprodBlocks(tall, block_rows = 1000)), untouched)
  expect_identical(after(crossprodBlocks(list(tall[1:5, ], tall[6:9, ]))), untouched)
  set.seed(3)
  sample.int(.Machine$integer.max, 1L)
  one_draw <- runif(1)
  expect_identical(after(crossprodBlocks(list(function() tall[1:5, ]))), one_draw)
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
  expect_identical(class(err), c("trelmora_block_error", "simpleError", "error", "condition"))
  own <- expect_error(crossprodBlocks(list(good, good[, 1:2])), class = "trelmora_block_error")
  expect_identical(class(own), c("trelmora_block_error", "error", "condition"))
  # names are part of a block's shape: other names, or none where block 1 has them
  named <- good
  colnames(named) <- paste0("v", 1:40)
  swapped <- named[, c(2:1, 3:40)]
  names_cases <- list(
    list(list(named, swapped), "block 2 has other column names than block 1"),
    list(list(named, good), "block 2 has no column names"),
    list(list(function() named, function() named, function() swapped), "block 3 has other column names than block 1"))
  for (case in names_cases) {
    err <- expect_error(crossprodBlocks(case[[1]]), class = "trelmora_block_error")
    expect_identical(conditionMessage(err), case[[2]])
  }
  expect_error(crossprodBlocks(list(good, good), block_rows = 5), "block_rows is for a matrix")
  for (scheduling in list(-1, NA, "1", c(1, 2))) {
    expect_error(crossprodBlocks(good, scheduling = scheduling), "scheduling must be a single number")
  }
  for (rows in list(0, -1, NA, "10", c(10, 20))) {
    expect_error(crossprodBlocks(tall, block_rows = rows), "block_rows must be a single number")
  }
})

test_that("every plan and scheduling gives the same message for the same bad block", {
  # block 3 has 3 columns: sequentially it is the first wrong block, and a
  # run that starts at block 3 must not call block 4 the wrong one
  readers <- c(list(function() tall[1:5, 1:4], function() tall[1:5, 1:4], function() tall[1:5, 1:3]),
               rep(list(function() tall[1:5, 1:4]), 5))
  message <- "block 3 has 3 columns; block 1 has 4"
  for (futures in 1:8) {
    err <- expect_error(trelmora:::reduce_blocks(readers, NULL, "crossprod", futures = futures),
                        class = "trelmora_block_error")
    expect_identical(conditionMessage(err), message, label = paste(futures, "futures"))
  }
  got <- under_plans(tryCatch(crossprodBlocks(readers, scheduling = Inf), error = conditionMessage),
                     c("multisession, 2 workers", "multicore, 2 workers"))
  for (plan in names(got)) expect_identical(got[[plan]]$value, message, label = plan)
  # a reader that reduces blocks of its own is named as this call's block
  nested <- list(function() tall[1:5, ], function() covBlocks(list(tall[1:2, ], "x")))
  err <- expect_error(crossprodBlocks(nested), class = "trelmora_block_error")
  expect_identical(err$block, 2L)
  expect_identical(conditionMessage(err), "block 2: block 2 is not a double matrix: it is an object of class character")
})

test_that("a failure is reported while the other blocks still run, on every kind of plan", {
  done <- tempfile("done")
  on.exit(unlink(paste0(done, 1:8)))
  readers <- lapply(1:8, function(i) {
    force(i)
    function() {
      if (i == 2) stop("unreadable")
      Sys.sleep(3)
      file.create(paste0(done, i))
      matrix(1, 2, 2)
    }
  })
  for (name in c("multisession, 2 workers", "multicore, 2 workers")) {
    got <- under_plans({
      err <- tryCatch(crossprodBlocks(readers, scheduling = Inf), error = identity)
      list(message = conditionMessage(err), finished = sum(file.exists(paste0(done, 3:8))))
    }, name)[[1]]$value
    expect_identical(got$message, "block 2: unreadable", label = name)
    # found while block 1 still ran: no later block was started
    expect_identical(got$finished, 0L, label = name)
    unlink(paste0(done, 1:8))
  }
})

test_that("readers under an old sampler warn no more than the session's own draw does", {
  withr::local_seed(1)
  suppressWarnings(RNGversion("3.5.0"))
  on.exit(suppressWarnings(RNGversion(getRversion())), add = TRUE)
  readers <- lapply(1:20, function(i) function() matrix(stats::runif(4), 2))
  warnings <- character()
  withCallingHandlers(crossprodBlocks(readers), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_lte(length(warnings), 1)
})

test_that("a failure in a block's own product or reader keeps its classes and names the block", {
  # no memory is refused here: the product's n x n result alone exceeds what can be had
  err <- expect_error(crossprodBlocks(list(tall[1:2, 1:3], function() matrix(0, 0, .Machine$integer.max))))
  expect_identical(class(err), c("trelmora_block_error", cpp_error_classes("std::bad_alloc")))
  expect_identical(err$block, 2L)
  expect_identical(conditionMessage(err), "block 2: std::bad_alloc")
  mine <- structure(class = c("my_read_error", "error", "condition"),
                    list(message = "disk on fire", call = NULL))
  readers <- list(function() tall[1:2, ], function() stop(mine))
  caught <- tryCatch(crossprodBlocks(readers), my_read_error = identity)
  expect_s3_class(caught, "trelmora_block_error")
  expect_identical(class(caught)[1:2], c("trelmora_block_error", "my_read_error"))
  expect_identical(caught$parent, mine)
  expect_identical(conditionMessage(caught), "block 2: disk on fire")
})

test_that("a forged dim is refused before any row is read, in a block or in the matrix form", {
  message <- "dims [3000 x 3000] do not match the length of object [6]"
  matrix_form <- function(x) crossprodBlocks(x)
  na_dims <- run_in_child(call_with_forged_dims, list(c(NA, 3)), functions = list(matrix_form))[[1]][[1]]
  expect_identical(na_dims$message, "dims [NA x 3] do not match the length of object [6]")
  got <- run_in_child(call_with_forged_dims, list(c(3000, 3000)),
                      functions = list(function(x) crossprodBlocks(x), function(x) crossprodBlocks(list(x)),
                                       function(x) crossprodBlocks(list(function() x))))[[1]]
  expect_identical(got[[1]], list(class = c("simpleError", "error", "condition"), message = message))
  for (in_block in got[2:3]) {
    expect_identical(in_block$class, c("trelmora_block_error", cpp_error_classes("std::invalid_argument")))
    expect_identical(in_block$message, paste("block 1:", message))
  }
})

test_that("a matrix held in the session travels as its runs' rows, and not at all to forks", {
  A <- matrix(rnorm(20000 * 50), 20000)
  run_rows <- A[1:6000, ]  # 3 of the 10 blocks
  rows_bytes <- length(serialize(run_rows, NULL))
  shipped <- function(kind) {
    blocks <- new.env()
    on.exit(trelmora:::close_blocks(blocks))
    trelmora:::prepare_blocks(blocks, A, NULL, 2000)
    blocks$source$sides$x$kind <- kind
    job <- trelmora:::run_job(blocks, 1, 3)
    # what a future carries besides the job is a name and a progressor
    value <- future::value(trelmora:::run_future(job, "crossprod", function() NULL,
                                                 trelmora:::readers_globals_finder()))
    value$seconds <- NULL  # where it ran, not what it gave
    value$fresh <- NULL
    list(bytes = length(serialize(job, NULL)), value = value)
  }
  rows <- with_plan(future::multisession, workers = 2, {
    cores <- future::value(future::future(trelmora:::numeric_cores_name(), packages = "trelmora"))
    # the rows themselves, as plans whose workers cannot see this session's
    # store take them (a local plan's go through the store)
    c(withr::with_options(list(trelmora.store = FALSE), shipped("rows")), cores = cores)
  })
  expect_gt(rows$bytes, rows_bytes)
  expect_lt(rows$bytes, rows_bytes + 4096)
  held <- with_plan(future::multicore, workers = 2, shipped("held"))
  expect_lt(held$bytes, 4096)
  # socket workers on another build of the numeric cores (this session
  # emulating an older CPU) differ in the last bits
  if (identical(rows$cores, trelmora:::numeric_cores_name())) {
    expect_identical(held$value, rows$value)
  } else {
    expect_equal(held$value, rows$value, tolerance = 1e-12)
  }
  expect_identical(trelmora:::blocks_source(A, NULL, 2000)$sides$x$kind, "held")  # sequential
})

test_that("the runs follow the plan and scheduling, each within bounds", {
  source <- list(count = 4000, sides = list(x = list(kind = "list")))
  runs_under <- function(..., scheduling = 1) {
    with_plan(..., nrow(trelmora:::plan_runs(source, scheduling)))
  }
  expect_identical(runs_under(future::sequential), 1L)
  expect_identical(runs_under(future::multisession, workers = 3), 3L)
  expect_identical(runs_under(future::multicore, workers = 3), 3L)
  expect_identical(runs_under(future::multicore, workers = 3, scheduling = 2), 6L)
  expect_identical(runs_under(future::multicore, workers = 3, scheduling = Inf), 4000L)
  expect_identical(runs_under(future.batchtools::batchtools_slurm), 16L)
  expect_identical(runs_under(future.batchtools::batchtools_slurm, workers = 4), 4L)
  # runs cover the blocks once, in order, never more runs than blocks
  for (count in c(1, 2, 3, 13, 100, 1000)) for (wanted in c(1, 2, 3, 5, 8, 64, 2000)) {
    runs <- trelmora:::block_runs(count, wanted)
    expect_identical(c(runs$first, count + 1), c(1, runs$last + 1), label = sprintf("%g in %g", count, wanted))
    expect_true(all(runs$last >= runs$first))
    expect_identical(nrow(runs), as.integer(min(count, wanted)))
  }
  expect_identical(trelmora:::tree_height(2^31 + 1), 32)
  expect_identical(trelmora:::tree_height(2^31), 31)
  # 4000 tiny blocks cost about as much as their products, in 2 futures here
  tiny <- matrix(rnorm(8000), 4000)
  expect_identical(with_plan(future::multisession, workers = 2, crossprodBlocks(tiny, block_rows = 1)),
                   crossprodBlocks(tiny, block_rows = 1))
})

test_that("a call shows one progress bar, of its blocks, however many passes it takes", {
  old <- options(progressr.enable = TRUE)  # off by default outside interactive sessions
  on.exit(options(old))
  signalled <- function(expr) {
    seen <- list()
    withCallingHandlers(expr, progression = function(p) seen[[length(seen) + 1]] <<- p)
    list(types = vapply(seen, `[[`, "", "type"), steps = unlist(lapply(seen, `[[`, "steps")),
         amounts = vapply(Filter(function(p) p$type == "update", seen), `[[`, 0, "amount"))
  }
  d <- data.frame(x = tall[, 1], y = as.numeric(tall[, 2] > 0))
  readers <- lapply(1:4, function(i) function() d[(i - 1) * 1500 + 1:1500, ])
  calls <- list(
    list("one pass", function() crossprodBlocks(tall, block_rows = 700), 9, TRUE),
    list("a glm's passes", function() glmBlocks(y ~ x, binomial, readers), 4, FALSE),
    list("a glm's passes on workers", function() {
      with_plan(future::multisession, workers = 2, glmBlocks(y ~ x, binomial, readers))
    }, 4, FALSE))
  for (case in calls) {
    got <- signalled(case[[2]]())
    # one bar: begun once, finished once at the call's end
    expect_identical(got$types[c(1, length(got$types))], c("initiate", "finish"), label = case[[1]])
    expect_identical(sum(got$types %in% c("initiate", "finish")), 2L, label = case[[1]])
    expect_equal(got$steps, case[[3]], label = case[[1]])
    # full when the call ends; a call of one pass fills it with one step a block
    expect_equal(sum(got$amounts), case[[3]], label = case[[1]])
    if (case[[4]]) expect_identical(got$amounts, rep(1, 9), label = case[[1]])
    if (!case[[4]]) expect_gt(length(got$amounts), 2 * case[[3]], label = case[[1]])
  }
  # a call that stops leaves its bar where it was
  failing <- list(function() matrix(1, 3, 2), function() stop("unreadable"))
  got <- signalled(try(crossprodBlocks(failing), silent = TRUE))
  expect_identical(got$types, c("initiate", "update", "finish"))
  expect_silent(crossprodBlocks(tall, block_rows = 700))
})

test_that("readers as users write them work under every plan, random draws included", {
  files <- vapply(1:4, function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(files))
  for (i in 1:4) saveRDS(tall[(i - 1) * 1500 + 1:1500, ], files[i])
  # the user's own code, at top level: a function of theirs that reads a
  # global, and a function of a package attached with library()
  user <- c(
    "library(tools)",
    "part_files <- FILES",
    "read_part <- function(i) { stopifnot(file_ext(part_files[i]) == 'rds'); readRDS(part_files[i]) }",
    "readers <- lapply(1:4, function(i) function() read_part(i))",
    "noisy <- lapply(1:4, function(i) function() read_part(i) + rnorm(1))")
  user[2] <- sub("FILES", paste(deparse(files), collapse = ""), user[2])
  was_attached <- "package:tools" %in% search()
  eval(parse(text = user), envir = globalenv())
  on.exit({
    rm(list = c("part_files", "read_part", "readers", "noisy"), envir = globalenv())
    if (!was_attached) detach("package:tools")
  }, add = TRUE)
  run <- function() {
    set.seed(7)
    list(plain = crossprodBlocks(globalenv()$readers), noisy = crossprodBlocks(globalenv()$noisy))
  }
  reference <- run()
  expect_equal(reference$plain[[1]], crossprod(tall), tolerance = 1e-12)
  expect_false(identical(reference$noisy, reference$plain))
  expect_identical(run(), reference)
  expect_same_under_plans(under_plans(run()), reference)
})

test_that("a reader's environment larger than future.globals.maxSize is refused by name", {
  big <- rnorm(1e5)
  readers <- list(function() matrix(big[1:4], 2))
  withr::local_options(future.globals.maxSize = 1e4)
  with_plan(future::multisession, workers = 2, {
    expect_error(crossprodBlocks(readers), "future.globals.maxSize")
  })
})

test_that("an interrupt reaches the caller at once and stops every running block, on every kind of plan", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc (Linux) to list processes")
  # one-worker plans evaluate their futures in the session, as sequential does
  plans <- c(sequential = "future::plan(future::sequential)",
             multicore = "future::plan(future::multicore, workers = 2)",
             multisession = "future::plan(future::multisession, workers = 2)",
             "multicore, 1 worker" = "future::plan(future::multicore, workers = 1)",
             "multisession, 1 worker" = "future::plan(future::multisession, workers = 1)")
  for (plan in names(plans)) {
    seen <- interrupt_in_child(plans[[plan]])
    expect_identical(seen$got, "interrupted", label = plan)
    expect_lt(seen$returned, 2, label = plan)
    if (plan %in% c("sequential", "multicore, 1 worker", "multisession, 1 worker")) {
      # the run was this session's own, and nothing else is out
      expect_identical(seen$notes, character())
    } else {
      # two blocks a future; the second future may not have started yet
      expect_match(seen$notes, "^interrupted: blocks 1-2(, 3-4)? stopped\n$")
    }
    # no worker still busy: the next call has both at once, and waits for nothing
    expect_identical(seen$again, matrix(8, 1, 1))
    expect_identical(seen$again_notes, character())
    expect_lt(seen$again_took, 5)
    if (plan == "multicore") expect_identical(seen$children, character())
  }
})

# make slurm defines this one, on a Slurm cluster of its own
if (slurm_cluster) test_that("on a scheduler, jobs are at most the bound on futures, with stock templates", {
  withr::local_options(future.cache.path = file.path(tempdir(), "future-cache"))
  A <- tall[1:4000, ]
  # finished jobs stay listed for the cluster's MinJobAge (an hour)
  listed <- function() length(system2("squeue", c("-h", "-t", "all", "-o", "%i"), stdout = TRUE))
  jobs_before <- listed()
  got <- with_plan(future.batchtools::batchtools_slurm, {
    started <- Sys.time()
    product <- crossprodBlocks(A, block_rows = 100)  # 40 blocks
    seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    list(product = product, seconds = seconds)
  })
  jobs <- listed() - jobs_before
  message(sprintf("Slurm: 40 blocks in %d jobs, %.1f s, %.2f s per block", jobs, got$seconds, got$seconds / 40))
  expect_identical(got$product, crossprodBlocks(A, block_rows = 100))
  expect_identical(jobs, 16L)
})

# make slurm defines this one too: a job killed by its reader leaves no registry
if (slurm_cluster) test_that("a killed batch job is a block error, and its registry is removed", {
  cache <- tempfile("future-cache")
  withr::local_options(future.cache.path = cache)
  readers <- list(function() tall[1:5, ], function() tools::pskill(Sys.getpid(), tools::SIGKILL))
  err <- with_plan(future.batchtools::batchtools_slurm, {
    withCallingHandlers(expect_error(crossprodBlocks(readers), class = "trelmora_block_error"),
                        warning = function(w) invokeRestart("muffleWarning"))
  })
  expect_identical(err$block, 2L)
  left <- list.files(cache, recursive = TRUE, all.files = TRUE)
  expect_identical(left[basename(left) != "sessioninfo.txt"], character())
})

# make slurm defines this one too: an interrupt cancels the running jobs,
# and the next plan() and the next call work
if (slurm_cluster) test_that("on a scheduler, an interrupt cancels the jobs, and the next plan() and call work", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc (Linux) to list processes")
  cache <- tempfile("future-cache")
  plan_code <- sprintf("options(future.cache.path = %s); future::plan(future.batchtools::batchtools_slurm)",
                       deparse(cache))
  # a job of the call's own, by the registry under its future cache
  jobs_of_call <- function() {
    lines <- vapply(basename(Sys.glob("/proc/[0-9]*")), command_line, "")
    lines[grepl("doJobCollection", lines, fixed = TRUE) & grepl(cache, lines, fixed = TRUE)]
  }
  # cancelled jobs take a moment to end; a job left running never does
  left_running <- function() {
    for (wait in 1:80) if (length(jobs_of_call()) > 0) Sys.sleep(0.25)
    unname(jobs_of_call())
  }
  seen <- interrupt_in_child(plan_code, replan = TRUE, left_running = left_running, patience = 110)
  expect_identical(seen$got, "interrupted")
  # only the jobs launched by then are named, and none is left running
  expect_match(seen$notes, "^interrupted: blocks? [-0-9, ]+ stopped\n$")
  expect_identical(seen$left_running, character())
  expect_identical(seen$again, matrix(8, 1, 1))
  expect_identical(seen$again_notes, character())
})

# make slurm defines this one too: the backend itself fails (the scheduler
# cannot say whether a job is pending), and the next plan() and the next
# call must work, each failed future still having the registry its backend
# cancels it through
if (slurm_cluster) test_that("after the batch backend fails, the next plan() and the next call work", {
  withr::local_options(future.cache.path = tempfile("future-cache"))
  broken <- tempfile("broken-sacct")
  dir.create(broken)
  writeLines(c("#!/bin/sh", "echo 'sacct: error: unavailable' >&2", "exit 1"), file.path(broken, "sacct"))
  Sys.chmod(file.path(broken, "sacct"), "755")
  A <- tall[1:400, ]
  expected <- crossprodBlocks(A, block_rows = 100)
  with_plan(future.batchtools::batchtools_slurm, {
    err <- withr::with_path(broken, action = "prefix", {
      expect_error(crossprodBlocks(A, block_rows = 100), class = "trelmora_block_error")
    })
    expect_match(conditionMessage(err), "^block [1-4]: its worker failed: .*pending")
    expect_no_error(future::plan(future.batchtools::batchtools_slurm))
    expect_identical(crossprodBlocks(A, block_rows = 100), expected)
    # and after a job killed by its reader
    dying <- list(function() A, function() tools::pskill(Sys.getpid(), tools::SIGKILL))
    withCallingHandlers(expect_error(crossprodBlocks(dying), class = "trelmora_block_error"),
                        warning = function(w) invokeRestart("muffleWarning"))
    expect_no_error(future::plan(future.batchtools::batchtools_slurm))
    expect_identical(crossprodBlocks(A, block_rows = 100), expected)
  })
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
      # the worker said which block it started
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
      # the next call recovers, or says how to
      again <- tryCatch(crossprodBlocks(readers), error = identity)
      if (inherits(again, "error")) {
        expect_s3_class(again, "trelmora_block_error")
        expect_match(conditionMessage(again), "setting the plan once more (future::plan())", fixed = TRUE)
      } else {
        expect_equal(again[[1]], crossprod(tall), tolerance = 1e-12)
      }
    })
  }
})

# mirai's workers leave garbage that kills a fork that collects it
if (Sys.getenv("TRELMORA_TEST_MIRAI") == "true") test_that("forked workers after mirai's run their blocks", {
  readers <- lapply(block_forms(tall)$functions[[1]], function(reader) {
    function() {
      gc()
      reader()
    }
  })
  old <- plans$mirai_multisession()
  on.exit(future::plan(old))
  expect_equal(crossprodBlocks(readers)[[1]], crossprod(tall), tolerance = 1e-12)
  with_plan(future::multicore, workers = 2, {
    expect_equal(crossprodBlocks(readers)[[1]], crossprod(tall), tolerance = 1e-12)
  })
})

test_that("a worker that cannot load the package says so", {
  # every library this session has but trelmora's own
  libs <- setdiff(.libPaths(), normalizePath(dirname(find.package("trelmora"))))
  cl <- parallelly::makeClusterPSOCK(1, rscript_startup = bquote(.libPaths(.(libs))))
  on.exit(parallel::stopCluster(cl))
  skip_if(isTRUE(parallel::clusterEvalQ(cl, requireNamespace("trelmora", quietly = TRUE))[[1]]),
          "trelmora is installed where every R finds it")
  with_plan(future::cluster, workers = cl, {
    err <- expect_error(crossprodBlocks(list(tall[1:3, ])), class = "trelmora_block_error")
  })
  expect_match(conditionMessage(err), "^block 1: the plan's worker cannot load a package it needs: .*trelmora")
})

test_that("a failed batch job leaves no registry behind", {
  cache <- tempfile("future-cache")
  withr::local_options(future.cache.path = cache)
  with_plan(future.batchtools::batchtools_local, {
    expect_error(crossprodBlocks(list(tall[1:5, ], function() stop("unreadable"))),
                 "block 2: unreadable", class = "trelmora_block_error")
  })
  # the backend's note of the session, written once per session, may stay
  left <- list.files(cache, recursive = TRUE, all.files = TRUE)
  expect_identical(left[basename(left) != "sessioninfo.txt"], character())
})

test_that("a worker's announcements count for its own call only", {
  # the reader reduces 60 blocks of its own, then its worker dies: the
  # block to name is this call's block 2, not the nested call's 60
  readers <- list(function() tall[1:5, ], function() {
    crossprodBlocks(lapply(1:60, function(i) function() matrix(1, 1, 1)))
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  })
  err <- with_plan(future::multicore, workers = 2, withCallingHandlers(
    expect_error(crossprodBlocks(readers, scheduling = Inf), class = "trelmora_block_error"),
    warning = function(w) invokeRestart("muffleWarning")))
  expect_match(conditionMessage(err), "^block 2: its worker failed")
  expect_identical(err$block, 2L)
})

test_that("readers of one factory that close over different functions get each their own globals", {
  assign("trelmora_test_cols", 3, envir = globalenv())
  on.exit(rm("trelmora_test_cols", envir = globalenv()))
  narrow <- function() matrix(2, 2, 3)
  wide <- function() matrix(1, 2, trelmora_test_cols)  # a global of its own
  make <- function(f) {
    force(f)
    function() f()
  }
  environment(narrow) <- environment(wide) <- environment(make) <- globalenv()
  readers <- list(make(narrow), make(wide))
  got <- with_plan(future::multisession, workers = 2, crossprodBlocks(readers, scheduling = Inf))
  expect_identical(got[[1]], crossprod(rbind(matrix(2, 2, 3), matrix(1, 2, 3))))
})

test_that("scheduling takes future.apply's values, and the runs keep within a chunk", {
  expected <- crossprodBlocks(tall, block_rows = 500)
  for (scheduling in list(TRUE, FALSE, 0, 0.5)) {
    got <- with_plan(future::multicore, workers = 2,
                     crossprodBlocks(tall, block_rows = 500, scheduling = scheduling))
    expect_identical(got, expected, label = format(scheduling))
  }
  source <- list(count = 4000, sides = list(x = list(kind = "list")))
  runs_of <- function(scheduling) {
    scheduling <- trelmora:::check_scheduling(scheduling)
    with_plan(future::multisession, workers = 3, nrow(trelmora:::plan_runs(source, scheduling)))
  }
  expect_identical(vapply(list(TRUE, FALSE, 0, 2), runs_of, 0L), c(3L, 4000L, 1L, 6L))
  # two sides that futures carry: together at most a chunk a future, for
  # any number of blocks
  withr::local_options(future.globals.maxSize = 80 * 2^20)
  x <- matrix(0, 50000, 10)
  with_plan(future::multisession, workers = 2, {
    for (rows in c(300, 1000, 1700)) {
      source <- trelmora:::blocks_source(x, x, rows)
      runs <- trelmora:::plan_runs(source, 1)
      carried <- max(source$sides$x$cuts[runs$last + 1] - source$sides$x$cuts[runs$first]) * 2 * 10 * 8
      expect_lte(carried, trelmora:::chunk_bytes())
    }
  })
})

test_that("a pass over held blocks runs in the session or in as many futures as placement() says", {
  prepared <- new.env(parent = emptyenv())
  on.exit(trelmora:::close_blocks(prepared))
  trelmora:::prepare_blocks(prepared, matrix(rnorm(800), 100), block_rows = 10)
  shape <- list(in_flight = 4L, scheduler = FALSE, local = TRUE, in_session = FALSE)
  choose <- function(...) trelmora:::pass_runs(prepared, shape, list(...), 1)
  expect_null(choose(session = 1, estimated = TRUE, futures = 0.5, runs = 4))
  expect_identical(nrow(choose(session = 1, estimated = FALSE, futures = 0.5, runs = 3)), 3L)
  expect_identical(nrow(choose()), nrow(trelmora:::plan_runs(prepared$source, 1, NULL, 4L)))
})
