# Data of rank `rank` plus noise, far from zero: its components' standard
# deviations are `spread`, then about `noise`.
low_rank <- function(n, p, spread, noise = 0.05, offset = 1e6) {
  scores <- matrix(rnorm(n * length(spread)), n) %*% diag(spread, length(spread))
  directions <- qr.Q(qr(matrix(rnorm(p * length(spread)), p)))
  offset + scores %*% t(directions) + matrix(rnorm(n * p, sd = noise), n)
}

# |cos| between matching columns, 1 when the directions agree
alignment <- function(a, b) abs(colSums(a * b)) / sqrt(colSums(a^2) * colSums(b^2))

test_that("components of a spectrum with a gap agree with prcomp(), for every block form", {
  set.seed(11)
  A <- low_rank(3000, 40, c(9, 7, 5, 3, 2))
  colnames(A) <- paste0("v", 1:40)
  reference <- prcomp(A)
  pieces <- lapply(1:3, function(i) A[(i - 1) * 1000 + 1:1000, ])
  for (form in list(list(A, 700), list(pieces, NULL), list(lapply(pieces, function(b) function() b), NULL))) {
    pc <- prcompBlocks(form[[1]], k = 5, block_rows = form[[2]])
    expect_s3_class(pc, "prcomp")
    expect_true(pc$converged)
    expect_lt(max(abs(pc$sdev - reference$sdev[1:5])), 1e-8)
    expect_gt(min(alignment(pc$rotation, reference$rotation[, 1:5])), 1 - 1e-8)
    expect_identical(dimnames(pc$rotation), list(colnames(A), paste0("PC", 1:5)))
    expect_equal(pc$center, colMeans(A), tolerance = 1e-15)
    expect_false(pc$scale)
    expect_equal(pc$total_variance, sum(reference$sdev^2), tolerance = 1e-12)
  }
  # scores of any block, and the importance of the components
  scores <- predict(pc, A[1:20, ])
  expect_lt(max(abs(abs(scores) - abs(predict(reference, A[1:20, ])[, 1:5]))), 1e-7)
  expect_identical(colnames(summary(pc)$importance), paste0("PC", 1:5))
  expect_gte(pc$passes, 2)
})

test_that("without a gap, and at the edges of k and p, the variances come out right", {
  set.seed(12)
  flat <- matrix(rnorm(2000 * 30), 2000) %*% diag(seq(3, 1, length.out = 30))
  exact <- prcomp(flat)$sdev
  slow <- prcompBlocks(flat, k = 4, block_rows = 500, tol = 1e-6, max_passes = 200)
  expect_true(slow$converged)
  expect_lt(max(abs(slow$sdev^2 - exact[1:4]^2)), 1e-5 * exact[1]^2)
  one <- prcompBlocks(flat, k = 1, block_rows = 500, max_passes = 500)
  expect_lt(abs(one$sdev - exact[1]), 1e-8)
  # k = p, and p below k + oversample: the subspace is the whole space
  all <- prcompBlocks(flat, k = 30, block_rows = 500)
  expect_equal(all$sdev, exact, tolerance = 1e-12)
  expect_identical(all$passes, 1)  # the whole space and its image in the means' pass
  small <- prcompBlocks(flat[, 1:6], k = 2, block_rows = 500)
  expect_equal(small$sdev, prcomp(flat[, 1:6])$sdev[1:2], tolerance = 1e-12)
  # a constant column has no variance: last, and refused by scale. = TRUE
  constant <- cbind(flat[, 1:5], 7)
  pc <- prcompBlocks(constant, k = 6, block_rows = 500)
  expect_lt(max(abs(pc$sdev^2 - prcomp(constant)$sdev^2)), 1e-12 * pc$sdev[1]^2)
  expect_error(prcompBlocks(constant, k = 2, scale. = TRUE), "cannot rescale a constant/zero column")
  scaled <- prcompBlocks(flat[, 1:8], k = 3, scale. = TRUE, block_rows = 300)
  expect_equal(scaled$sdev, prcomp(flat[, 1:8], scale. = TRUE)$sdev[1:3], tolerance = 1e-8)
  uncentred <- prcompBlocks(flat[, 1:8] + 3, k = 8, center = FALSE, block_rows = 300)
  expect_equal(uncentred$sdev, prcomp(flat[, 1:8] + 3, center = FALSE)$sdev, tolerance = 1e-10)
})

test_that("the Krylov space takes few passes where the spectrum decays slowly, and converges through restarts", {
  set.seed(12)
  flat <- matrix(rnorm(2000 * 30), 2000) %*% diag(seq(3, 1, length.out = 30))
  exact <- prcomp(flat)$sdev
  pc <- prcompBlocks(flat, k = 4, block_rows = 500, tol = 1e-6)
  expect_true(pc$converged)
  expect_lte(pc$passes, 6)  # iterating on the last block alone took 21
  expect_lt(max(abs(pc$sdev^2 - exact[1:4]^2)), 1e-5 * exact[1]^2)
  # one column a block: the basis of ten blocks restarts, and still converges
  narrow <- prcompBlocks(flat, k = 1, oversample = 0, block_rows = 500, tol = 1e-10, max_passes = 200)
  expect_true(narrow$converged)
  expect_gt(narrow$passes, 11)
  expect_lt(abs(narrow$sdev - exact[1]), 1e-10 * exact[1])
})

test_that("missing values, bad arguments and the pass bound are told apart", {
  set.seed(13)
  A <- matrix(rnorm(200 * 5), 200)
  A[10, 3] <- NA
  expect_error(prcompBlocks(A, k = 2), "takes no missing values: column 3 holds NA or NaN")
  A[10, 3] <- 0
  A[150, c(2, 4)] <- c(Inf, -Inf)
  expect_error(prcompBlocks(A, k = 2, block_rows = 50), "takes no infinite values: columns 2, 4 hold Inf or -Inf")
  for (k in list(0, 6, 2.5, NA, "2")) expect_error(prcompBlocks(A[, -3], k = k))
  expect_error(prcompBlocks(A[, -3], k = 2, center = 1:2), "center must be")
  flat <- matrix(rnorm(500 * 20), 500)
  expect_warning(pc <- prcompBlocks(flat, k = 3, max_passes = 3, oversample = 0),
                 "stopped at max_passes = 3")
  expect_false(pc$converged)
  expect_identical(pc$passes, 3)
})

test_that("a block that differs from its first pass is an error naming it, on every pass and plan", {
  # where the blocks are read again: a call's store would keep each reader's
  # first block, as on a plan whose workers cannot see it
  withr::local_options(trelmora.store = FALSE)
  set.seed(15)
  A <- matrix(rnorm(1200 * 30), 1200) %*% diag(30:1)
  colnames(A) <- paste0("v", 1:30)
  # readers of 300 rows each whose blocks `changed` are changed from their
  # second call on (counted in a file, as workers share no memory)
  readers <- function(A, change, changed) {
    calls <- replicate(4, tempfile())
    withr::defer(unlink(calls), envir = parent.frame())
    lapply(1:4, function(i) {
      writeLines("0", calls[i])
      function() {
        n <- as.integer(readLines(calls[i])) + 1L
        writeLines(as.character(n), calls[i])
        block <- A[(i - 1) * 300 + 1:300, , drop = FALSE]
        if (n >= 2 && i %in% changed) change(block) else block
      }
    })
  }
  rename <- function(b) {
    colnames(b) <- toupper(colnames(b))
    b
  }
  put <- function(value) {
    function(b) {
      b[7, 2] <- value
      b
    }
  }
  # `scale`: data so large that the second pass takes the moments again,
  # in a unit of their own
  cases <- list(
    list("rows", function(b) b[1:200, ], 2, "block 2: it has 200 rows; on the first pass it had 300"),
    list("rows, on the pass that takes the moments again", function(b) b[1:200, ], 3,
         "block 3: it has 200 rows; on the first pass it had 300", scale = 1e200),
    list("a new column", function(b) cbind(b, extra = 1), 1, "block 1: it has 31 columns; on the first pass it had 30"),
    list("every block's columns renamed", rename, 1:4, "block 1: its column names are not those it had on the first"),
    list("NA", put(NA), 3, "block 3: it holds NA, NaN or Inf; on the first pass it held none"),
    list("Inf", put(Inf), 4, "block 4: it holds NA, NaN or Inf; on the first pass it held none"),
    list("NA, on the pass that takes the moments again", put(NA), 2,
         "block 2: it holds NA, NaN or Inf; on the first pass it held none", scale = 1e200))
  reference <- prcompBlocks(A, k = 2, oversample = 2, block_rows = 300)
  for (plan in c("sequential", "multicore")) {
    old <- if (plan == "sequential") future::plan(future::sequential) else future::plan(future::multicore, workers = 2)
    # unchanged readers give the held matrix's components
    pc <- prcompBlocks(readers(A, identity, 1:4), k = 2, oversample = 2)
    expect_equal(pc$sdev, reference$sdev, tolerance = 1e-10, label = plan)
    expect_gt(pc$passes, 2)
    for (case in cases) {
      label <- paste(case[[1]], plan, sep = ", ")
      data <- if (is.null(case$scale)) A else A * case$scale
      err <- tryCatch(prcompBlocks(readers(data, case[[2]], case[[3]]), k = 2, oversample = 2),
                      error = function(e) e)
      expect_s3_class(err, "trelmora_block_error")
      # where several blocks differ, the one whose run ends first on workers
      expect_true(err$block %in% case[[3]], label = label)
      expect_match(if (inherits(err, "error")) conditionMessage(err) else "no error",
                   sub("^block [0-9]+", paste("block", err$block), case[[4]]), fixed = TRUE, label = label)
    }
    future::plan(old)
  }
})

test_that("after set.seed(), every plan gives the same bits", {
  set.seed(14)
  A <- low_rank(1200, 8, c(4, 2), noise = 0.5)
  run <- function() {
    set.seed(99)
    pc <- prcompBlocks(A, k = 2, block_rows = 200)
    pc[c("sdev", "rotation", "passes")]
  }
  reference <- run()
  expect_identical(run(), reference)
  expect_same_under_plans(under_plans(run()), reference)
})

test_that("far from zero the variances keep their digits, as the covariance's do", {
  for (case in list(c(1e8, 0.5), c(1.7e9, 10), c(1e12, 1e-3))) {
    set.seed(22)
    A <- matrix(rnorm(3000 * 4), 3000) %*% diag(c(4, 3, 2, 1)) * case[2] + case[1]
    # the exact spectrum: centred twice, the second time on what the first
    # left of the mean
    centred <- sweep(A, 2, colMeans(A))
    centred <- sweep(centred, 2, colMeans(centred))
    exact <- eigen(crossprod(centred) / 2999, symmetric = TRUE, only.values = TRUE)$values
    for (rows in c(3000, 429, 30)) {
      pc <- prcompBlocks(A, k = 4, block_rows = rows)
      label <- sprintf("mean %g, %d rows a block", case[1], rows)
      expect_lt(max(abs(pc$sdev^2 / exact - 1)), 1e-12, label = label)
      expect_equal(sum(pc$sdev^2), pc$total_variance, tolerance = 1e-12, label = label)
    }
  }
  # very large and very small data are taken in a unit of their own
  set.seed(23)
  B <- matrix(rnorm(500 * 6), 500) %*% diag(6:1)
  reference <- prcomp(B)$sdev[1:3]
  scaled <- prcomp(B, scale. = TRUE)$sdev[1:3]
  for (factor in c(1e-200, 1e-150, 1e100, 1e150, 1e200)) {
    pc <- prcompBlocks(B * factor, k = 3, block_rows = 100)
    expect_true(pc$converged, label = format(factor))
    expect_equal(pc$sdev / factor, reference, tolerance = 1e-8, label = format(factor))
    expect_equal(prcompBlocks(B * factor, k = 3, scale. = TRUE, block_rows = 100)$sdev, scaled,
                 tolerance = 1e-8, label = format(factor))
  }
})

test_that("readers that draw random numbers give the same block on every pass", {
  set.seed(24)
  directions <- qr.Q(qr(matrix(rnorm(30 * 3), 30)))
  reader <- function() {
    scores <- matrix(stats::rnorm(500 * 3), 500) %*% diag(c(10, 5, 2))
    scores %*% t(directions) + matrix(stats::rnorm(500 * 30, sd = 0.1), 500)
  }
  readers <- rep(list(reader), 4)
  set.seed(3)
  pc <- prcompBlocks(readers, k = 3)
  # the same streams give covBlocks() the same blocks
  set.seed(3)
  exact <- rev(getEigenValuesRcpp(covBlocks(readers)))[1:3]
  expect_true(pc$converged)
  expect_lte(pc$passes, 10)
  expect_equal(pc$sdev^2, exact, tolerance = 1e-8)
})

test_that("prcomp()'s arguments are taken as prcomp() takes them, and checked before any block is read", {
  set.seed(25)
  A <- matrix(rnorm(400 * 6), 400) %*% diag(6:1) + 5
  scales <- c(1, 2, 3, 0.5, 0.25, 4)
  expect_equal(prcompBlocks(A, k = 6, scale. = scales, block_rows = 100)$sdev,
               prcomp(A, scale. = scales)$sdev, tolerance = 1e-10)
  centres <- 1:6
  by_vector <- prcompBlocks(A, k = 6, center = centres, block_rows = 100)
  expect_equal(by_vector$sdev, prcomp(A, center = centres)$sdev, tolerance = 1e-10)
  expect_identical(unname(by_vector$center), as.double(centres))
  # one row: no spread, as prcomp() has it
  expect_identical(prcompBlocks(A[1, , drop = FALSE], k = 1)$sdev, prcomp(A[1, , drop = FALSE])$sdev)
  read <- 0
  readers <- list(function() {
    read <<- read + 1
    A
  })
  bad <- list(list(oversample = 2.5), list(max_passes = 1), list(k = 0), list(center = "a"),
              list(scale. = c(1, -1)), list(tol = -1))
  for (args in bad) {
    expect_error(do.call(prcompBlocks, utils::modifyList(list(x = readers, k = 2), args)))
  }
  expect_identical(read, 0)
  expect_error(prcompBlocks(list(A), k = 7), "from 1 to 6 \\(the columns there are\\)")
  expect_error(prcompBlocks(list(A), k = 2, center = 1:5), "center must be")
})
