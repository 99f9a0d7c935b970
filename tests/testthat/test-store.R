# The block store's files: their integrity, half-written blocks, data
# frames' and designs' round trips.  What calls do with a store on each plan
# is test-store-plans.R.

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
