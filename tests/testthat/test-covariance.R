set.seed(16)
data <- matrix(rnorm(3000 * 6), 3000, dimnames = list(NULL, paste0("x", 1:6)))

# `A` as blocks of unequal size, with a one-row and a zero-row block.
unequal_blocks <- function(A) {
  cuts <- list(1:700, 701, integer(), 702:1999, 2000:nrow(A))
  lapply(cuts, function(rows) A[rows, , drop = FALSE])
}

test_that("covBlocks() and corBlocks() agree with cov() and cor() for every block form", {
  blocks <- unequal_blocks(data)
  readers <- lapply(blocks, function(block) function() block)
  for (form in list(list(data, 400), list(data, NULL), list(blocks, NULL), list(readers, NULL))) {
    expect_equal(covBlocks(form[[1]], block_rows = form[[2]]), cov(data), tolerance = 1e-13)
    expect_equal(corBlocks(form[[1]], block_rows = form[[2]]), cor(data), tolerance = 1e-13)
  }
  expect_identical(dimnames(covBlocks(blocks)), dimnames(cov(data)))
  expect_null(dimnames(covBlocks(unname(data), block_rows = 100)))
})

# Columns far from zero against their spread, on the grid of the offset's
# ulp, so that the data less the offset is exact: the reference is the
# covariance of that, which no offset disturbs.
offset_cases <- list(c(offset = 1e8, sd = 0.5), c(offset = 1.7e9, sd = 10), c(offset = 1e12, sd = 1e-3))

offset_data <- function(case, rows = 2100, cols = 3) {
  ulp <- 2^(floor(log2(case[["offset"]])) - 52)
  noise <- matrix(round(rnorm(rows * cols, sd = case[["sd"]]) / ulp) * ulp, rows, cols)
  list(data = case[["offset"]] + noise, reference = cov(noise))
}

test_that("means far from zero keep their digits, for every number of blocks", {
  set.seed(1e8)
  for (case in offset_cases) {
    made <- offset_data(case)
    rows <- nrow(made$data)
    # cov()'s own error, or a few ulps of the largest entry where it has none
    scale <- max(abs(made$reference))
    allowed <- 4 * max(abs(cov(made$data) - made$reference), 8 * .Machine$double.eps * scale)
    cuts <- list(one = list(made$data, Inf), two = list(made$data, rows / 2),
                 seven = list(made$data, rows / 7), hundred = list(made$data, rows / 100),
                 unequal = list(unequal_blocks(made$data), NULL))
    for (cut in names(cuts)) {
      got <- covBlocks(cuts[[cut]][[1]], block_rows = cuts[[cut]][[2]])
      expect_lte(max(abs(got - made$reference)), allowed,
                 label = sprintf("offset %g, %s: the error", case[["offset"]], cut))
    }
    expect_lte(max(abs(corBlocks(made$data, block_rows = rows / 7) - cov2cor(made$reference))),
               64 * .Machine$double.eps)
  }
})

test_that("the textbook shortcut loses every digit where the merge keeps them", {
  set.seed(2)
  offset <- matrix(1e8 + rnorm(20000 * 3, sd = 0.5), 20000)
  reference <- cov(offset)
  relative <- function(x) max(abs(x - reference)) / max(abs(reference))
  expect_lt(relative(covBlocks(offset, block_rows = 1000)), 1e-13)
  n <- nrow(offset)
  mu <- colMeans(offset)
  textbook <- (crossprodBlocks(offset, block_rows = 1000)[[1]] - n * outer(mu, mu)) / (n - 1)
  expect_gt(relative(textbook), 1e-2)
})

test_that("every plan gives the same bits", {
  readers <- lapply(unequal_blocks(data), function(b) function() b)
  forms <- list(matrix = list(data, 250), readers = list(readers, NULL))
  both <- function(form) {
    list(cov = covBlocks(form[[1]], block_rows = form[[2]]), cor = corBlocks(form[[1]], block_rows = form[[2]]))
  }
  run <- function() lapply(forms, both)
  reference <- run()
  expect_same_under_plans(under_plans(run(), c("multisession, 2 workers", "multicore, 5 workers",
                                               "cluster")), reference)
})

test_that("missing values, constant columns and too few rows follow cov() and cor()", {
  with_na <- data
  with_na[c(5, 2500), 2] <- NA
  with_na[17, 4] <- NaN
  blocks <- unequal_blocks(with_na)
  expect_identical(is.na(covBlocks(blocks)), is.na(cov(with_na)))
  expect_equal(covBlocks(blocks)[-c(2, 4), -c(2, 4)], cov(with_na)[-c(2, 4), -c(2, 4)], tolerance = 1e-13)
  expect_equal(covBlocks(blocks, use = "complete.obs"), cov(with_na, use = "complete.obs"), tolerance = 1e-13)
  expect_equal(corBlocks(blocks, use = "complete.obs"), cor(with_na, use = "complete.obs"), tolerance = 1e-13)
  constant <- cbind(data[, 1:2], 3)
  with_na_cor <- suppressWarnings(corBlocks(cbind(constant, with_na[, 2]), block_rows = 700))
  expect_identical(is.na(with_na_cor), suppressWarnings(is.na(cor(cbind(constant, with_na[, 2])))))
  expect_warning(got <- corBlocks(constant, block_rows = 500), "the standard deviation is zero")
  expect_identical(is.na(got), suppressWarnings(is.na(cor(constant))))
  expect_equal(got[1:2, 1:2], suppressWarnings(cor(constant))[1:2, 1:2], tolerance = 1e-13)
  for (rows in 0:1) {
    few <- data[seq_len(rows), , drop = FALSE]
    expect_identical(covBlocks(few), cov(few))
    expect_identical(corBlocks(few), suppressWarnings(cor(few)))
  }
})

test_that("NA, NaN and Inf give what cov() and cor() give, under every use", {
  x <- data[1:40, 1:4]
  x[3, 2] <- NA
  x[30, 3] <- NaN
  x[7, 4] <- Inf
  blocks <- list(x[1:15, ], x[16:40, ])
  expect_identical(is.na(covBlocks(blocks)), is.na(cov(x)))
  expect_identical(is.nan(covBlocks(blocks)), is.nan(cov(x)))
  expect_identical(is.na(corBlocks(blocks)), is.na(suppressWarnings(cor(x))))
  clean <- x[, -4]
  for (use in c("everything", "all.obs", "complete.obs", "na.or.complete", "comp", "na.or", "ev")) {
    expected <- tryCatch(cov(clean, use = use), error = conditionMessage)
    got <- tryCatch(covBlocks(list(clean[1:15, ], clean[16:40, ]), use = use), error = conditionMessage)
    if (is.character(expected)) expect_identical(got, expected, label = use) else
      expect_equal(got, expected, tolerance = 1e-13, label = use)
  }
  none <- rbind(c(NA, 1), c(2, NA))
  expect_error(covBlocks(none, use = "complete.obs"), "^no complete element pairs$")
  expect_identical(covBlocks(none, use = "na.or.complete"), cov(none, use = "na.or.complete"))
  expect_error(covBlocks(x, use = "pairwise.complete.obs"), "\"pairwise.complete.obs\" is not supported")
  expect_error(covBlocks(x, use = "pair"), "\"pairwise.complete.obs\" is not supported")
  for (bad in list("nonsense", c("everything", "all.obs"), 1, NA_character_)) {
    expect_error(covBlocks(x, use = bad), "^invalid 'use' argument$")
  }
})

test_that("the signatures are explicit: a stray argument fails at once, without deparsing data", {
  z <- matrix(0, 1e5, 2)
  for (f in list(crossprodBlocks, covBlocks, corBlocks)) {
    err <- expect_error(f(data, z = z), "unused argument")
    expect_lt(nchar(conditionMessage(err)), 200)
  }
})

test_that("bad blocks are refused by name, as crossprodBlocks() refuses them", {
  err <- expect_error(covBlocks(list(data[1:5, ], data[1:5, 1:2])), class = "trelmora_block_error")
  expect_identical(conditionMessage(err), "block 2 has 2 columns; block 1 has 6")
  err <- expect_error(corBlocks(list(function() data, function() stop("gone"))), class = "trelmora_block_error")
  expect_identical(conditionMessage(err), "block 2: gone")
})

test_that("the merge takes block 1's names, not a later block's", {
  named <- data[1:10, ]
  unnamed <- unname(named)
  err <- expect_error(covBlocks(list(unnamed, named)), class = "trelmora_block_error")
  expect_identical(conditionMessage(err), "block 2 has column names where block 1 has none")
})

test_that("the merge counts rows past 2^31 without overflow, and keeps the mean as shift and remainder", {
  half <- 2^31  # two runs of 2^31 rows: n_a * n_b passes any integer
  left <- list(n = half, shift = c(1, 2), mean = c(0, 0), C = diag(2), names = NULL)
  right <- list(n = half, shift = c(3, 2), mean = c(0, 0), C = diag(2), names = NULL)
  merged <- trelmora:::merge_moments(left, right)
  expect_identical(merged$n, 2^32)
  expect_identical(merged$shift + merged$mean, c(2, 2))
  expect_identical(merged$C, diag(2) * 2 + 2^30 * outer(c(2, 0), c(2, 0)))
  expect_identical(trelmora:::merge_moments(left, list(n = 0, shift = 0, mean = 0, C = 0))$C, diag(2))
  # a remainder below the shift's last bit is kept, not rounded away
  tiny <- list(n = 1, shift = 1e8, mean = 0, C = matrix(0), names = NULL)
  up <- list(n = 1, shift = 1e8, mean = 2^-40, C = matrix(0), names = NULL)
  merged <- trelmora:::merge_moments(tiny, up)
  expect_identical(merged$shift, 1e8)
  expect_identical(merged$mean, 2^-41)
})
