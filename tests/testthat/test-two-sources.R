set.seed(21)
x <- matrix(rnorm(2400 * 6, mean = 1e8, sd = 0.5), 2400, dimnames = list(NULL, paste0("x", 1:6)))
y <- matrix(rnorm(2400 * 3), 2400, dimnames = list(NULL, paste0("y", 1:3)))

# Each of the block forms, for a matrix cut at `cuts` (its blocks' first rows).
forms_of <- function(A, cuts) {
  pieces <- lapply(seq_along(cuts), function(i) {
    A[seq.int(cuts[i], if (i < length(cuts)) cuts[i + 1] - 1 else nrow(A)), , drop = FALSE]
  })
  list(matrix = A, list = pieces, readers = lapply(pieces, function(block) function() block))
}

test_that("every pairing of forms gives crossprod(x, y), cov(x, y) and cor(x, y), with their names", {
  # readers beside a matrix must have the even blocks the matrix is cut into
  cuts <- c(1, 601, 1201, 1801)
  xs <- forms_of(x, cuts)
  ys <- forms_of(y, cuts)
  for (fx in names(xs)) for (fy in names(ys)) {
    label <- paste(fx, "with", fy)
    # two matrices are cut by block_rows; a matrix beside a list as the list is
    rows <- if (fx == "matrix" && fy == "matrix") 600 else NULL
    got <- crossprodBlocks(xs[[fx]], ys[[fy]], block_rows = rows)
    expect_identical(names(got), "crossprod(x, y)", label = label)
    expect_equal(got[[1]], crossprod(x, y), tolerance = 1e-13, label = label)
    expect_equal(covBlocks(xs[[fx]], ys[[fy]], block_rows = rows), cov(x, y), tolerance = 1e-12, label = label)
    expect_equal(corBlocks(xs[[fx]], ys[[fy]], block_rows = rows), cor(x, y), tolerance = 1e-12, label = label)
  }
  # two matrices of different widths, by default, are cut alike too
  tall_x <- matrix(rnorm(30000 * 150), 30000)
  tall_y <- matrix(rnorm(30000 * 2), 30000)
  expect_equal(crossprodBlocks(tall_x, tall_y)[[1]], crossprod(tall_x, tall_y), tolerance = 1e-12)
  # a list of matrices beside a matrix cuts it at the list's own rows
  uneven <- forms_of(y, c(1, 701, 702, 1800))$list
  expect_equal(crossprodBlocks(x, uneven)[[1]], crossprod(x, y), tolerance = 1e-13)
  expect_equal(covBlocks(uneven, x), cov(y, x), tolerance = 1e-12)
  expect_identical(dimnames(crossprodBlocks(x, unname(y))[[1]]), list(colnames(x), NULL))
  expect_null(dimnames(crossprodBlocks(unname(x), unname(y))[[1]]))
})

test_that("far from zero, the cross-covariance keeps its digits for every number of blocks", {
  ulp <- 2^(floor(log2(1e8)) - 52)
  noise_x <- matrix(round(rnorm(2100 * 3, sd = 0.5) / ulp) * ulp, 2100)
  noise_y <- matrix(round(rnorm(2100 * 2, sd = 0.5) / ulp) * ulp, 2100)
  exact <- cov(noise_x, noise_y)
  allowed <- 4 * max(abs(cov(1e8 + noise_x, -1e8 + noise_y) - exact), 8 * .Machine$double.eps * 0.25)
  for (blocks in c(1, 2, 7, 100)) {
    got <- covBlocks(1e8 + noise_x, -1e8 + noise_y, block_rows = 2100 / blocks)
    expect_lte(max(abs(got - exact)), allowed, label = paste(blocks, "blocks"))
  }
})

test_that("missing values follow cov(x, y) under every use", {
  xn <- x[1:50, 1:3]
  yn <- y[1:50, ]
  xn[4, 2] <- NA
  yn[40, 3] <- NaN
  for (use in c("everything", "complete.obs", "na.or.complete")) {
    got <- covBlocks(xn, yn, block_rows = 20, use = use)
    expected <- cov(xn, yn, use = use)
    expect_identical(is.na(got), is.na(expected), label = use)
    expect_equal(got[!is.na(got)], expected[!is.na(expected)], tolerance = 1e-12, label = use)
  }
  expect_error(covBlocks(xn, yn, use = "all.obs"), "^missing observations in cov/cor$")
  expect_error(covBlocks(cbind(c(NA, 1)), cbind(c(1, NA)), use = "complete.obs"), "^no complete element pairs$")
})

test_that("mismatched sources are refused by name", {
  short <- lapply(forms_of(y, c(1, 1201))$readers, function(f) function() f()[-1, , drop = FALSE])
  err <- expect_error(crossprodBlocks(forms_of(x, c(1, 1201))$list, short), class = "trelmora_block_error")
  expect_identical(conditionMessage(err), "block 1 has 1200 rows in x and 1199 in y")
  expect_identical(err$block, 1L)
  expect_error(crossprodBlocks(x, y[-1, ]), "x and y must have the same rows: x has 2400, y has 2399")
  expect_error(crossprodBlocks(list(x, x), list(y)), "x and y must come in as many blocks: x has 2, y has 1")
  expect_error(crossprodBlocks(forms_of(x, c(1, 1201))$list, y[-1, ]),
               "x and y must have the same rows: the blocks have 2400, the matrix 2399")
  err <- expect_error(crossprodBlocks(list(x, x), list(y, y[, 1:2])), class = "trelmora_block_error")
  expect_identical(conditionMessage(err), "block 2 of y has 2 columns; block 1 has 3")
  expect_error(covBlocks(x, 100), "to give block_rows, name it")
})

test_that("two sources give the same bits on every plan, their readers' draws included", {
  readers <- lapply(1:4, function(i) function() matrix(stats::rnorm(30), 10))
  run <- function() {
    set.seed(5)
    list(crossprodBlocks(x, y, block_rows = 500), covBlocks(forms_of(x, c(1, 1201))$readers, y),
         crossprodBlocks(readers, readers))
  }
  reference <- run()
  # the two sides draw from streams of their own
  expect_false(isTRUE(all.equal(reference[[3]][[1]], crossprod(readers[[1]]()))))
  expect_same_under_plans(under_plans(run(), c("multisession, 2 workers", "multicore, 5 workers")), reference)
})

test_that("labels, vectors and the arguments' errors follow cov() and say which side", {
  plain <- unname(x)
  for (f in list(covBlocks, corBlocks)) {
    expect_identical(dimnames(f(plain, y, block_rows = 700)), list(NULL, colnames(y)))
    expect_identical(dimnames(f(y, plain, block_rows = 700)), list(colnames(y), NULL))
  }
  expect_equal(covBlocks(x, y[, 1], block_rows = 700), cov(x, y[, 1]), tolerance = 1e-12)
  expect_equal(crossprodBlocks(x, y[, 1], block_rows = 700)[[1]], crossprod(x, y[, 1]), tolerance = 1e-12)
  expect_error(covBlocks(list(x), list(y), block_rows = 10), "block_rows is for a matrix")
  expect_error(covBlocks(list(x), list(y), block_rows = "a"), "block_rows is for a matrix")
  expect_error(covBlocks(x, matrix(1L, nrow(x), 2)), "^y is a matrix of type integer, not a double matrix$")
  expect_error(covBlocks(matrix(1L, nrow(x), 2), y), "^x is a matrix of type integer, not a double matrix$")
  expect_error(covBlocks(matrix(0, 0, 2), use = "all.obs"), "^'x' is empty$")
  expect_error(covBlocks(matrix(0, 0, 2), matrix(0, 0, 1), use = "all.obs"), "^'x' is empty$")
  # a matrix beside readers is cut into as many blocks, evenly
  readers <- lapply(1:6, function(i) function() matrix(0, 2, 1))
  source <- trelmora:::blocks_source(readers, matrix(0, 10, 1), NULL)
  expect_identical(diff(source$sides$y$cuts), c(2, 1, 2, 2, 1, 2))
})
