# Each sweep runs in a child R process: a crash there fails the test with the
# signal that killed it.  One test per build of the numeric cores, so that a
# build this CPU cannot run is a skip of its own.  Minutes: left to the
# suite's own runner (R CMD check skips them).
skip_on_cran()

# A variant whose wide cores are another run's objects sweeps the rest
# alone (TRELMORA_SWEEP_BUILDS, from dev/variant.sh): the wide objects are
# always optimised and never instrumented, so that at -O0 and under the
# sanitizers only the baseline build differs.
swept <- strsplit(Sys.getenv("TRELMORA_SWEEP_BUILDS", paste(names(core_builds), collapse = ",")), ",")[[1]]
if (!all(swept %in% names(core_builds))) stop("TRELMORA_SWEEP_BUILDS names no build: ", paste(swept, collapse = ","))

for (build in intersect(names(core_builds), swept)) {
  test_that(sprintf("cross-products agree with crossprod() over a sweep of shapes, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    expect_identical(run_in_child(crossprod_sweep, sweep_rows, sweep_cols, core_builds[build]),
                     character())
  })

  test_that(sprintf("no rows give the zero matrix at every column count to 2049, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    call_cols <- c(sweep_cols, 1023:1025, 2047:2049)
    expect_identical(run_in_child(zero_rows_sweep, 2049, call_cols, core_builds[build]), character())
  })

  test_that(sprintf("eigenvalues agree with eigen() over a sweep of sizes, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    expect_identical(run_in_child(eigen_sweep, sweep_eigen_sizes, core_builds[build]), character())
  })

  test_that(sprintf("two-source and components' cores agree with base R over a sweep, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    expect_identical(run_in_child(pair_sweep, moments_rows, c(0, 1, 5, 64, 65, 300), core_builds[build]),
                     character())
  })

  test_that(sprintf("the components' Gram core agrees with base R at its tiles and panels, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    expect_identical(run_in_child(gram_sweep, gram_rows, gram_cols, gram_widths, core_builds[build]),
                     character())
  })

  test_that(sprintf("least-squares factors agree with crossprod() over a sweep of shapes, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    expect_identical(run_in_child(factor_sweep, factor_rows, c(0, 1, 5, 47, 48, 49, 99, 100), core_builds[build]),
                     character())
  })

  test_that(sprintf("centred moments agree with cov() over a sweep of shapes, %s build", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    expect_identical(run_in_child(moments_sweep, moments_rows, moments_cols, core_builds[build]),
                     character())
  })
}

test_that("a crash in the child fails with its signal", {
  crash <- function(probe) tools::pskill(Sys.getpid(), tools::SIGKILL)
  err <- tryCatch(run_in_child(crash), error = conditionMessage)
  expect_match(err, "killed by signal 9 \\(SIGKILL\\)")
})
