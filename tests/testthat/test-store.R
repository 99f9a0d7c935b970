# The block store: its files, a call's own store (readers read once on
# calls of several passes, held matrices written for socket workers, the
# store gone however the call ends), and storeBlocks().

stored_matrix <- function(rows = 700, cols = 6) {
  matrix(rnorm(rows * cols), rows, dimnames = list(NULL, paste0("v", seq_len(cols))))
}

# Readers of `A`'s blocks that count their runs, one file of marks each.
counting_readers <- function(A, cuts) {
  blocks <- lapply(seq_len(length(cuts) - 1), function(i) A[seq.int(cuts[i] + 1, cuts[i + 1]), , drop = FALSE])
  counting_frame_readers(blocks, envir = parent.frame())
}

# Readers of the blocks in the list `parts`, counting their runs.
counting_frame_readers <- function(parts, envir = parent.frame()) {
  files <- vapply(seq_along(parts), function(i) tempfile(fileext = ".rds"), "")
  counts <- sub("rds$", "runs", files)
  for (i in seq_along(files)) saveRDS(parts[[i]], files[i])
  withr::defer(unlink(c(files, counts)), envir = envir)
  readers <- lapply(seq_along(files), function(i) {
    file <- files[i]
    count <- counts[i]
    function() {
      cat("x", file = count, append = TRUE)
      readRDS(file)
    }
  })
  runs <- function() {
    vapply(counts, function(f) if (file.exists(f)) file.size(f) else 0, 0, USE.NAMES = FALSE)
  }
  list(readers = readers, runs = runs, reset = function() unlink(counts))
}

call_stores <- function() list.files(tempdir(), pattern = "^trelmora-store-")

test_that("a block reads back bit for bit; truncated, stale, foreign and corrupted files are errors naming it", {
  dir <- withr::local_tempdir()
  A <- stored_matrix()
  A[3, 2] <- NA
  A[4, 1] <- -0
  trelmora:::store_write(dir, 7, A, 100, 250)  # rows 101 .. 350
  expect_identical(trelmora:::store_read(dir, 7, 250, 6, colnames(A)), A[101:350, ])
  expect_identical(trelmora:::store_read(dir, 7, NA, 6, colnames(A)), A[101:350, ])
  trelmora:::store_write(dir, 8, A[0, ])
  expect_identical(trelmora:::store_read(dir, 8, 0, 6, colnames(A)), A[0, ])
  unnamed <- unname(A)
  trelmora:::store_write(dir, 9, unnamed)
  expect_identical(trelmora:::store_read(dir, 9, 700, 6, NULL), unnamed)
  file <- trelmora:::store_file(dir, 7)
  good <- readBin(file, "raw", file.size(file))
  damaged <- function(bytes) {
    writeBin(bytes, file)
    tryCatch(trelmora:::store_read(dir, 7, 250, 6, colnames(A)), trelmora_block_error = function(e) e)
  }
  flipped <- good
  flipped[length(good) - 100] <- as.raw(bitwXor(as.integer(good[length(good) - 100]), 1L))
  other_format <- good
  other_format[9:12] <- writeBin(2L, raw())
  cases <- list(
    truncated = list(good[seq_len(length(good) - 8)], "is truncated"),
    "header only, cut" = list(good[1:20], "is not a block"),
    corrupted = list(flipped, "fails its checksum"),
    foreign = list(serialize(A, NULL), "is not a block"),
    "another format" = list(other_format, "is of the store's format 2; this build reads format 1"),
    longer = list(c(good, as.raw(0)), "longer than its header says"))
  for (name in names(cases)) {
    e <- damaged(cases[[name]][[1]])
    expect_s3_class(e, "trelmora_block_error")
    expect_identical(e$block, 7L, label = name)
    expect_match(conditionMessage(e), paste0("^block 7: .*", cases[[name]][[2]]), label = name)
  }
  # a data frame's block is read a column at a time, and checked alike
  frame <- data.frame(a = c(1.5, -0, NA), n = 1:3)
  trelmora:::store_write_frame(dir, 10, frame)
  expect_identical(trelmora:::store_read_frame(dir, 10, 3, NULL), frame)
  frame_file <- trelmora:::store_file(dir, 10)
  bytes <- readBin(frame_file, "raw", file.size(frame_file))
  bytes[length(bytes) - 3] <- as.raw(bitwXor(as.integer(bytes[length(bytes) - 3]), 4L))
  writeBin(bytes, frame_file)
  expect_error(trelmora:::store_read_frame(dir, 10, 3, NULL), "^block 10: .* fails its checksum",
               class = "trelmora_block_error")
  writeBin(good, file)
  stale <- list(list(249, 6, colnames(A)), list(250, 5, colnames(A)), list(250, 6, NULL),
                list(250, 6, rev(colnames(A))))
  for (expected in stale) {
    e <- tryCatch(do.call(trelmora:::store_read, c(list(dir, 7), expected)), trelmora_block_error = function(e) e)
    expect_match(conditionMessage(e), "^block 7: .* is stale: it holds 250 x 6")
  }
  expect_error(trelmora:::store_read(dir, 3, 250, 6, NULL), "^block 3: the store .* has no file for it")
  expect_error(trelmora:::store_read(file.path(dir, "gone"), 3, 250, 6, NULL),
               "^block 3: the store's directory .*gone is not there")
})

test_that("a block half written is never read, and a write that fails leaves no file", {
  dir <- withr::local_tempdir()
  # a writer killed while it writes (one double at a time, so that it is
  # slow): its block is missing, not wrong
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c("suppressMessages(library(trelmora))",
               "assignInNamespace('write_slice', 1, 'trelmora')",
               "trelmora:::store_write(commandArgs(TRUE)[1], 1, matrix(1, 4e5, 5))"), script)
  child <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), shQuote(dir)),
                   wait = FALSE, env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  partial <- function() list.files(dir, pattern = "partial$", full.names = TRUE)
  for (wait in 1:300) {
    if (length(partial()) == 1 && file.size(partial()) > 1000) break
    Sys.sleep(0.1)
  }
  expect_length(partial(), 1)
  pid <- as.integer(sub("^.*\\.bin\\.([0-9]+)-.*$", "\\1", partial()))
  tools::pskill(pid, tools::SIGKILL)
  expect_false(file.exists(trelmora:::store_file(dir, 1)))
  expect_error(trelmora:::store_read(dir, 1, 2e5, 5, NULL), "^block 1: the store .* has no file for it")
  # a block written but not renamed (its name taken by a folder) leaves
  # nothing of its own behind
  dir.create(file.path(trelmora:::store_file(dir, 2), "in-the-way"), recursive = TRUE)
  expect_error(trelmora:::store_write(dir, 2, matrix(1, 2, 2)), "could not rename")
  expect_identical(sort(list.files(dir)), sort(c(basename(partial()), "block-2.bin")))
})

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

test_that("a store of data frames gives each block back as it was, levels included", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  d <- data.frame(x = c(1.5, NA, -0), n = c(1L, NA, 3L), ok = c(TRUE, NA, FALSE),
                  g = factor(c("b", "a", NA), levels = c("b", "a", "c")),
                  o = factor(c("lo", "hi", "lo"), ordered = TRUE),
                  s = c("u", NA, "t"), stringsAsFactors = FALSE)
  contrasts(d$g) <- contr.sum(3)
  parts <- list(d, d[3:1, ], d[0, ])
  rownames(parts[[2]]) <- NULL
  files <- vapply(seq_along(parts), function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(files), add = TRUE)
  for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
  readers <- lapply(files, function(file) function() readRDS(file))
  stores <- list(
    list = storeBlocks(parts, withr::local_tempdir()),
    held = storeBlocks(rbind(d, d), withr::local_tempdir(), block_rows = 2),
    readers = with_plan(future::multisession, workers = 2, storeBlocks(readers, withr::local_tempdir(), frames = TRUE)))
  for (i in seq_along(parts)) expect_identical(storeFrame(stores$list, i), parts[[i]])
  for (i in seq_along(parts)) expect_identical(storeFrame(stores$readers, i), parts[[i]])
  held <- rbind(d, d)
  for (i in 1:3) {
    expected <- held[(2 * i - 1):(2 * i), ]
    rownames(expected) <- NULL
    expect_identical(storeFrame(stores$held, i), expected)
  }
  expect_identical(stores$list$form, "frame")
  expect_identical(openStore(stores$list$dir), stores$list)
  expect_error(crossprodBlocks(stores$list), "a store of data frames")
  expect_error(storeFrame(stores$list, 4), "index must be a block's number, from 1 to 3")
  expect_error(storeBlocks(list(data.frame(when = Sys.Date())), tempfile()),
               "^block 1: column when is of class Date, which the store does not keep")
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

test_that("a design reads back from the store as it was made, whatever its response", {
  dir <- withr::local_tempdir()
  for (part in c("X", "extras")) dir.create(file.path(dir, part))
  X <- cbind("(Intercept)" = 1, x = c(0.5, -2, 3))
  attr(X, "assign") <- 0:1
  about <- list(columns = colnames(X), assign = 0:1, contrasts = NULL, terms = stats::terms(y ~ x))
  responses <- list(factor(c("no", "yes", "no"), levels = c("yes", "no")), c(TRUE, FALSE, NA), 1:3,
                    cbind(s = c(1, 2, 0), f = c(3, 0, 1)), c(0.25, 1, 2))
  for (i in seq_along(responses)) {
    design <- list(X = X, y = responses[[i]], weights = if (i %% 2 == 1) c(1, 0, 2),
                   offset = if (i > 2) c(0.1, 0.2, 0.3), terms = about$terms, mustart = NULL, etastart = NULL)
    expect_true(trelmora:::keep_design(dir, i, design))
    expect_identical(trelmora:::read_design(dir, i, about), design, label = paste("response", i))
  }
  # a design left in a data frame's columns (a factor's indicators among
  # them) is written as its matrix, with or without an intercept
  frame <- data.frame(y = c(1, 0, 1, 1), x = c(0.5, -2, 3, NA), g = factor(c("a", "b", "c", "b")))
  view <- list(A = frame, first = 0, count = 3, index = 1, read = TRUE)
  for (formula in list(y ~ x + g, y ~ 0 + x)) {
    params <- list(recipe = trelmora:::model_recipe(formula, list(), NULL, "glmBlocks"),
                   levels = list(g = c("a", "b", "c")))
    columns <- trelmora:::columns_design(view, params, matrix = FALSE)
    matrix <- trelmora:::columns_design(view, params)
    expect_null(columns$X)
    expect_true(trelmora:::keep_design(dir, 10, columns))
    about <- list(columns = colnames(matrix$X), assign = attr(matrix$X, "assign"),
                  contrasts = attr(matrix$X, "contrasts"), terms = matrix$terms)
    expect_identical(trelmora:::read_design(dir, 10, about)$X, matrix$X, label = deparse(formula))
  }
  expect_false(trelmora:::keep_design(dir, 9, list(X = X, y = as.Date("2026-01-01") + 0:2)))
  # a store that cannot be written is no error: the passes frame their blocks
  expect_false(trelmora:::keep_design(file.path(dir, "gone"), 1, design))
  # a damaged file is an error naming its block
  writeBin(as.raw(1:9), trelmora:::store_file(file.path(dir, "X"), 2))
  expect_error(trelmora:::read_design(dir, 2, about), "^block 2: ", class = "trelmora_block_error")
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
