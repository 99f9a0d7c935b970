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

test_that("large means against the spread keep their digits, where the textbook shortcut loses all", {
  offset <- matrix(1e8 + rnorm(20000 * 3, sd = 0.5), 20000)
  reference <- cov(offset)
  relative <- function(x) max(abs(x - reference)) / max(abs(reference))
  expect_lt(relative(covBlocks(offset, block_rows = 1000)), 1e-8)
  n <- nrow(offset)
  mu <- colMeans(offset)
  textbook <- (crossprodBlocks(offset, block_rows = 1000)[[1]] - n * outer(mu, mu)) / (n - 1)
  expect_gt(relative(textbook), 1e-2)
})

test_that("every plan gives the same bits", {
  readers <- lapply(unequal_blocks(data), function(b) function() b)
  forms <- list(matrix = list(data, 250), readers = list(readers, NULL))
  both <- function(form) list(cov = covBlocks(form[[1]], form[[2]]), cor = corBlocks(form[[1]], form[[2]]))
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
    expect_identical(covBlocks(data[seq_len(rows), , drop = FALSE]), cov(data[seq_len(rows), , drop = FALSE]))
  }
  expect_error(covBlocks(data, use = "pairwise.complete.obs"), "use must be \"everything\" or \"complete.obs\"")
})

test_that("bad blocks are refused by name, as crossprodBlocks() refuses them", {
  err <- expect_error(covBlocks(list(data[1:5, ], data[1:5, 1:2])), class = "trelmora_block_error")
  expect_identical(conditionMessage(err), "block 2 has 2 columns; block 1 has 6")
  err <- expect_error(corBlocks(list(function() data, function() stop("gone"))), class = "trelmora_block_error")
  expect_identical(conditionMessage(err), "block 2: gone")
})

test_that("the merge counts rows past 2^31 without overflow", {
  half <- 2^31  # two runs of 2^31 rows: n_a * n_b passes any integer
  left <- list(n = half, mean = c(1, 2), C = diag(2), names = NULL)
  right <- list(n = half, mean = c(3, 2), C = diag(2), names = NULL)
  merged <- trelmora:::merge_moments(left, right)
  expect_identical(merged$n, 2^32)
  expect_identical(merged$mean, c(2, 2))
  expect_identical(merged$C, diag(2) * 2 + 2^30 * outer(c(2, 0), c(2, 0)))
  expect_identical(trelmora:::merge_moments(left, list(n = 0, mean = 0, C = 0))$C, diag(2))
})
