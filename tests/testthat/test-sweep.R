# Each sweep runs in a child R process: a crash there fails the test with the
# signal that killed it.

test_that("cross-products agree with crossprod() over a sweep of shapes, on every build", {
  builds <- runnable_builds(boundary_probe())
  expect_identical(run_in_child(crossprod_sweep, sweep_rows, sweep_cols, builds), character())
})

test_that("no rows give the zero matrix at every column count to 2049, on every build", {
  builds <- runnable_builds(boundary_probe())
  call_cols <- c(sweep_cols, 1023:1025, 2047:2049)
  expect_identical(run_in_child(zero_rows_sweep, 2049, call_cols, builds), character())
})

test_that("eigenvalues agree with eigen() over a sweep of sizes, on every build", {
  builds <- runnable_builds(boundary_probe())
  expect_identical(run_in_child(eigen_sweep, sweep_eigen_sizes, builds), character())
})

test_that("a crash in the child fails with its signal", {
  crash <- function(probe) tools::pskill(Sys.getpid(), tools::SIGKILL)
  err <- tryCatch(run_in_child(crash), error = conditionMessage)
  expect_match(err, "killed by signal 9 \\(SIGKILL\\)")
})
