# A call's own store on the plans (readers read once on calls of several
# passes, held matrices written for socket workers, the store gone however
# the call ends, interrupts at random points), and storeBlocks() on them.

test_that("a call of several passes runs each reader once, where it runs, with the bits of a call without the store", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  # a spectrum that decays slowly: several passes
  A <- stored_matrix(1200, 30) * rep(1 / sqrt(1:30), each = 1200)
  cuts <- c(0, 200, 450, 500, 900, 1200)
  readers <- counting_readers(A, cuts)
  # whether a call keeps a store, seen from its readers (in this session or
  # in its forks, whose temporary directory is this session's)
  seen <- tempfile()
  on.exit(unlink(seen), add = TRUE)
  watching <- lapply(readers$readers, function(reader) {
    function() {
      cat(length(list.files(tempdir(), pattern = "^trelmora-store-")), "\n", file = seen, append = TRUE)
      reader()
    }
  })
  unstored <- withr::with_options(list(trelmora.store = FALSE), {
    set.seed(5)
    prcompBlocks(readers$readers, k = 2, oversample = 2)
  })
  expect_gt(unstored$passes, 2)
  expect_true(all(readers$runs() == unstored$passes))
  plans <- list(sequential = list(future::sequential), multicore = list(future::multicore, workers = 2),
                multisession = list(future::multisession, workers = 2))
  for (label in names(plans)) {
    plan <- plans[[label]]
    readers$reset()
    got <- do.call(with_plan, c(plan[1], list(code = quote({
      set.seed(5)
      prcompBlocks(readers$readers, k = 2, oversample = 2)
    })), plan[-1]))
    expect_identical(got, unstored, label = label)
    expect_identical(readers$runs(), rep(1, 5), label = label)
    expect_identical(call_stores(), character(), label = label)
  }
  # a call of one pass keeps no store
  unlink(seen)
  crossprodBlocks(watching)
  expect_identical(as.integer(readLines(seen)), rep(0L, 5))
  unlink(seen)
  prcompBlocks(watching, k = 2, oversample = 2)
  expect_identical(as.integer(readLines(seen)), rep(1L, 5))  # the first pass only
})

test_that("a held matrix or data frame reaches socket workers through the store, with the same bits", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  A <- stored_matrix(30000, 20)
  B <- stored_matrix(30000, 3)
  reference <- list(crossprodBlocks(A, block_rows = 2000), covBlocks(A, B, block_rows = 3000),
                    crossprodBlocks(A, block_rows = 1))
  d <- data.frame(x = A[, 1], g = factor(ifelse(A[, 2] > 0, "b", "a"), levels = c("b", "a")))
  contrasts(d$g) <- contr.sum(2)
  d$y <- rbinom(30000, 1, plogis(d$x))
  fit <- glmBlocks(y ~ x + g, binomial, d, block_rows = 2000)
  with_plan(future::multisession, workers = 2, {
    # what a future carries once the call has written the store: no rows
    blocks <- new.env()
    trelmora:::prepare_blocks(blocks, A, NULL, 2000)
    expect_identical(blocks$stores$x$state, "held")
    trelmora:::store_held_blocks(blocks, 1, 15)
    job <- trelmora:::run_job(blocks, 1, 15)
    expect_lt(length(serialize(job, NULL)), 4096)
    value <- future::value(trelmora:::run_future(job, "crossprod", function() NULL,
                                                 trelmora:::readers_globals_finder()))
    expect_length(value$pieces, 1)  # the whole tree
    expect_identical(value$pieces[[1]]$value, reference[[1]][[1]])
    dir <- blocks$store_dir
    trelmora:::close_blocks(blocks)
    expect_false(dir.exists(dir))
    got <- list(crossprodBlocks(A, block_rows = 2000), covBlocks(A, B, block_rows = 3000),
                crossprodBlocks(A, block_rows = 1))
    # a data frame's too, its factors' levels and contrasts kept
    frame <- trelmora:::prepare_blocks(new.env(), d, NULL, 2000, form = "frame")
    expect_identical(frame$stores$x$state, "held")
    trelmora:::store_held_blocks(frame, 1, 15)
    expect_lt(length(serialize(trelmora:::run_job(frame, 1, 15), NULL)), 4096)
    trelmora:::close_blocks(frame)
    got_fit <- glmBlocks(y ~ x + g, binomial, d, block_rows = 2000)
  })
  expect_identical(got, reference)
  expect_identical(coef(got_fit), coef(fit))
  expect_identical(call_stores(), character())
})

test_that("a call's store is removed after an error and after an interrupt", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  A <- stored_matrix(600, 4)
  pieces <- lapply(1:3, function(i) A[(i - 1) * 200 + 1:200, ])
  # the store is there while the call runs (seen from its readers, here or
  # in forks), and gone once it has failed
  seen <- tempfile()
  on.exit(unlink(seen), add = TRUE)
  failing <- list(function() pieces[[1]], function() pieces[[2]], function() {
    cat(length(list.files(tempdir(), pattern = "^trelmora-store-")), file = seen)
    stop("no third block")
  })
  for (plan in list(future::sequential, future::multicore)) {
    unlink(seen)
    with_plan(plan, expect_error(prcompBlocks(failing, k = 1), "^block 3: no third block"))
    expect_identical(readLines(seen, warn = FALSE), "1")
    expect_identical(call_stores(), character())
  }
  # Ctrl-C while block 3 is read, blocks 1 and 2 already stored, in a child
  # R whose temporary directory is then listed
  for (plan_code in c("future::plan(future::sequential)", "future::plan(future::multicore, workers = 2)")) {
    files <- tempfile(c("pid", "started", "result"))
    script <- tempfile(fileext = ".R")
    writeLines(c(
      "suppressMessages(library(trelmora))",
      "args <- commandArgs(TRUE)",
      "eval(parse(text = args[4]))",
      "writeLines(as.character(Sys.getpid()), args[1])",
      "block <- function(i) matrix(i + seq_len(40), 10)",
      "readers <- list(function() block(1), function() block(2), function() {",
      "  cat(length(list.files(tempdir(), pattern = '^trelmora-store-')), file = args[2])",
      "  ends <- Sys.time() + 60",
      "  while (Sys.time() < ends) for (k in 1:1e5) NULL",
      "  block(3)",
      "})",
      "got <- tryCatch(prcompBlocks(readers, k = 1, scheduling = Inf), interrupt = function(i) 'interrupted')",
      "stores <- list.files(tempdir(), pattern = '^trelmora-store-')",
      "saveRDS(list(got = got, stores = stores), args[3])"), script)
    system2("env", c("--default-signal=INT", shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
                     shQuote(script), shQuote(files), shQuote(plan_code)),
            stdout = FALSE, stderr = FALSE, wait = FALSE,
            env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
    for (wait in 1:600) if (!file.exists(files[2])) Sys.sleep(0.1)
    Sys.sleep(0.2)
    expect_identical(readLines(files[2], warn = FALSE), "1", label = plan_code)  # the call's store
    tools::pskill(as.integer(readLines(files[1])), tools::SIGINT)
    for (wait in 1:600) if (!file.exists(files[3])) Sys.sleep(0.1)
    seen <- readRDS(files[3])
    unlink(c(files, script))
    expect_identical(seen$got, "interrupted", label = plan_code)
    expect_identical(seen$stores, character(), label = plan_code)
  }
})

test_that("storeBlocks() reads blocks once and every call takes the store, with the same bits", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  A <- stored_matrix(1200, 8)
  A[, 1] <- A[, 1] * 10
  cuts <- c(0, 200, 450, 500, 900, 1200)
  readers <- counting_readers(A, cuts)
  pieces <- lapply(1:5, function(i) A[seq.int(cuts[i] + 1, cuts[i + 1]), ])
  B <- stored_matrix(1200, 2)
  calls <- function(x) {
    set.seed(9)
    list(crossprodBlocks(x), covBlocks(x), corBlocks(x, use = "complete"), crossprodBlocks(x, B),
         covBlocks(B, x), prcompBlocks(x, k = 2, tol = 1e-6))
  }
  reference <- calls(pieces)
  plans <- list(sequential = list(future::sequential), multisession = list(future::multisession, workers = 2))
  for (label in names(plans)) {
    plan <- plans[[label]]
    readers$reset()
    dir <- file.path(withr::local_tempdir(), "store")
    store <- do.call(with_plan, c(plan[1], list(code = quote(storeBlocks(readers$readers, dir))), plan[-1]))
    expect_identical(readers$runs(), rep(1, 5), label = label)
    expect_s3_class(store, "trelmora_store")
    expect_identical(store$rows, diff(cuts), label = label)
    expect_identical(store[c("cols", "names")], list(cols = 8L, names = colnames(A)))
    got <- do.call(with_plan, c(plan[1], list(code = quote(calls(store))), plan[-1]))
    expect_identical(got, reference, label = label)
    expect_identical(readers$runs(), rep(1, 5), label = label)
    expect_identical(openStore(dir), store)
    expect_output(print(store), "A block store of 5 blocks, 1200 x 8 in all")
    expect_error(storeBlocks(pieces, dir), "already holds files")
    removeStore(store)
    expect_false(dir.exists(dir))
  }
  # a matrix and a list are written from the session, cut as the calls cut them
  for (blocks in list(list(A, 250), list(pieces, NULL))) {
    dir <- withr::local_tempdir()
    store <- storeBlocks(blocks[[1]], dir, block_rows = blocks[[2]])
    expect_identical(crossprodBlocks(store), crossprodBlocks(blocks[[1]], block_rows = blocks[[2]]))
    removeStore(dir)
  }
  # a block replaced by another store's is stale, and named
  one <- storeBlocks(pieces, file.path(withr::local_tempdir(), "one"))
  other <- storeBlocks(lapply(pieces, function(p) p[-1, ]), file.path(withr::local_tempdir(), "other"))
  file.copy(trelmora:::store_file(other$dir, 4), trelmora:::store_file(one$dir, 4), overwrite = TRUE)
  expect_error(covBlocks(one), "^block 4: .* is stale: it holds 399 x 8 where the store expects 400 x 8")
  # a failed storeBlocks() leaves no directory; removeStore() removes only stores
  gone <- file.path(withr::local_tempdir(), "failed")
  expect_error(storeBlocks(list(function() pieces[[1]], function() stop("unread")), gone), "^block 2: unread")
  expect_false(dir.exists(gone))
  expect_error(removeStore(tempdir()), "must be a block store")
  expect_error(storeBlocks(one, tempfile()), "is a store already")
})

test_that("a model takes a store of data frames, and runs each reader once per call", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  set.seed(41)
  d <- data.frame(x = rnorm(900), g = factor(sample(c("a", "b", "c"), 900, TRUE)),
                  h = sample(c("u", "v"), 900, TRUE), stringsAsFactors = FALSE)
  contrasts(d$g) <- contr.sum(3)
  d$y <- 1 + d$x + (d$g == "b") + rnorm(900)
  d$k <- rpois(900, exp(0.3 * d$x))
  parts <- split(d, rep(1:3, each = 300))
  parts <- lapply(parts, function(part) `rownames<-`(part, NULL))
  readers <- counting_frame_readers(parts)
  lm_ref <- lm(y ~ x + g * h, d)
  glm_ref <- glm(k ~ x + g + h, poisson, d)
  store <- storeBlocks(parts, withr::local_tempdir())
  expect_equal(coef(lmBlocks(y ~ x + g * h, store)), coef(lm_ref), tolerance = 1e-12)
  expect_equal(coef(glmBlocks(k ~ x + g + h, poisson, store)), coef(glm_ref), tolerance = 1e-10)
  expect_error(lmBlocks(y ~ x, store, block_rows = 10), "a store's blocks are those it was written with")
  for (plan in list(list(future::sequential), list(future::multicore, workers = 2))) {
    fits <- do.call(with_plan, c(plan[1], list(code = quote({
      readers$reset()
      lm_fit <- lmBlocks(y ~ x + g * h, readers$readers)
      lm_runs <- readers$runs()
      readers$reset()
      glm_fit <- glmBlocks(k ~ x + g + h, poisson, readers$readers)
      list(lm = lm_fit, lm_runs = lm_runs, glm = glm_fit, glm_runs = readers$runs())
    })), plan[-1]))
    expect_equal(coef(fits$lm), coef(lm_ref), tolerance = 1e-12)
    expect_equal(coef(fits$glm), coef(glm_ref), tolerance = 1e-10)
    expect_gt(fits$glm$iter, 2)
    expect_identical(fits$lm_runs, rep(1, 3))
    expect_identical(fits$glm_runs, rep(1, 3))
    expect_identical(call_stores(), character())
  }
})

test_that("calls interrupted at random points on socket workers never hang, and the next call is right", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  # a child R interrupts itself, as Ctrl-C would, at a random point of each
  # of 20 calls (a held matrix sent through the store, a glm whose first
  # pass ships its rows), then makes the call again; a hang is its timeout
  script <- tempfile("interrupts", fileext = ".R")
  result <- tempfile("interrupts", fileext = ".rds")
  log <- tempfile("interrupts", fileext = ".txt")
  on.exit(unlink(c(script, result, log)), add = TRUE)
  writeLines(c(
    "suppressMessages(library(trelmora))",
    "future::plan(future::multisession, workers = 2)",
    "set.seed(7)",
    "A <- matrix(rnorm(1e5 * 40), 1e5)",
    "d <- data.frame(x = rnorm(4e4), z = rnorm(4e4))",
    "d$y <- rbinom(4e4, 1, plogis(d$x - d$z))",
    "calls <- list(function() crossprodBlocks(A, block_rows = 5000),",
    "              function() coef(glmBlocks(y ~ x + z, binomial, d, block_rows = 2000)))",
    "reference <- lapply(calls, function(f) f())",
    "took <- vapply(calls, function(f) system.time(f())[['elapsed']], 0)",
    "outcomes <- character(20)",
    "right <- logical(20)",
    "for (i in 1:20) {",
    "  which <- 1 + i %% 2",
    "  delay <- runif(1, 0, took[which])",
    "  sent <- tempfile('sent')",
    "  # the whole shell in the background: system() would wait for its sleep",
    "  system2('sh', c('-c', shQuote(sprintf('sleep %.3f; kill -INT %d; touch %s', delay, Sys.getpid(), sent))),",
    "          wait = FALSE)",
    "  outcomes[i] <- tryCatch({",
    "    calls[[which]]()",
    "    # the interrupt lands here if the call ended first",
    "    Sys.sleep(delay + 1)",
    "    'ended'",
    "  }, interrupt = function(e) 'interrupted')",
    "  # one that comes later still (a loaded machine) is taken here, not in",
    "  # the call made again",
    "  waiting <- function() if (file.exists(sent)) TRUE else !is.null(Sys.sleep(0.05))",
    "  while (!isTRUE(tryCatch(waiting(), interrupt = function(e) FALSE))) NULL",
    "  tryCatch(Sys.sleep(0.2), interrupt = function(e) NULL)",
    "  right[i] <- identical(calls[[which]](), reference[[which]])",
    "}",
    "stores <- list.files(tempdir(), pattern = '^trelmora-store-')",
    "saveRDS(list(outcomes = outcomes, right = right, stores = stores), commandArgs(TRUE)[1])"), script)
  status <- system2("timeout", c("600", "env", "--default-signal=INT", shQuote(file.path(R.home("bin"), "Rscript")),
                                 "--vanilla", shQuote(script), shQuote(result)),
                    stdout = log, stderr = log,
                    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  expect_false(status == 124, label = "a hang (the child timed out)")
  expect_true(file.exists(result), label = paste(c("the child's result", tail(readLines(log), 20)), collapse = "\n"))
  got <- readRDS(result)
  expect_true(all(got$right))
  expect_gt(sum(got$outcomes == "interrupted"), 5)
  expect_identical(got$stores, character())
})
