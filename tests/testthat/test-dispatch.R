test_that("the build of the numeric cores matches what the CPU reports", {
  probe <- boundary_probe()
  expect_true(probe("probe_has_cores", 0L))
  best <- names(runnable_builds(probe))
  expect_identical(trelmora:::numeric_cores_name(), best[length(best)])
})

test_that("the library has the AVX-512 build exactly where Eigen 3.4 and an x86-64 compiler allow it", {
  probe <- boundary_probe()
  eigen <- RcppEigen:::eigen_version(FALSE)
  eigen34 <- numeric_version(paste(eigen, collapse = ".")) >= "3.4.0"
  x86 <- R.version$arch %in% c("x86_64", "amd64")
  expect_identical(probe("probe_has_cores", 2L), eigen34 && x86)
  expect_identical(probe("probe_has_cores", 1L), x86)
})

# Each wide build against the baseline: the same arithmetic to rounding.
for (build in c("avx2+fma", "avx512")) {
  test_that(sprintf("the baseline and %s builds agree to rounding", build), {
    probe <- boundary_probe()
    skip_unless_runs_build(probe, build)
    which <- core_builds[[build]]
    set.seed(9)
    for (shape in list(c(1, 1), c(5, 3), c(3, 5), c(40, 13), c(333, 97), c(1000, 250), c(64, 600))) {
      A <- matrix(rnorm(prod(shape)), shape[1], shape[2])
      base <- probe("probe_cores_crossprod", A, 0L)
      wide <- probe("probe_cores_crossprod", A, which)
      lower <- lower.tri(base, diag = TRUE)
      bound <- crossprod_error_bound(A)
      expect_true(all(abs(base - wide)[lower] <= bound[lower]), label = paste(shape, collapse = " x "))
      expect_true(all(wide[!lower] == 0))
    }
    for (n in c(1, 2, 7, 64, 300)) {
      M <- crossprod(matrix(rnorm(n * n), n)) - n
      base <- probe("probe_cores_eigenvalues", M, 0L)
      wide <- probe("probe_cores_eigenvalues", M, which)
      expect_true(all(abs(base - wide) <= 16 * n * .Machine$double.eps * max(abs(base))),
                  label = paste("n =", n))
    }
  })
}

test_that("no code outside a wide build uses AVX instructions, and only the AVX-512 build uses 512-bit ones", {
  probe <- boundary_probe()
  skip_if_not(probe("probe_has_cores", 1L), "built without the wide cores")
  objdump <- Sys.which("objdump")
  skip_if(!nzchar(objdump), "needs objdump")
  lib <- file.path(system.file("libs", package = "trelmora"), paste0("trelmora", .Platform$dynlib.ext))
  listing <- system2(objdump, c("-d", "-C", "--no-show-raw-insn", shQuote(lib)), stdout = TRUE)
  starts <- grepl("^[0-9a-f]+ <.*>:$", listing)
  owner <- cumsum(starts)
  names <- sub("^[0-9a-f]+ <(.*)>:$", "\\1", listing[starts])
  instruction <- grepl("^\\s*[0-9a-f]+:\\s+", listing)
  vex <- instruction & grepl("^\\s*[0-9a-f]+:\\s+v[a-z0-9]+\\s", listing)
  using_vex <- unique(names[owner[vex]])
  expect_gt(length(using_vex), 0)
  expect_identical(using_vex[!grepl("avx2_fma|avx512", using_vex)], character())
  # zmm registers and opmask registers are AVX-512's alone
  evex <- instruction & grepl("%zmm|%k[1-7]", listing)
  using_evex <- unique(names[owner[evex]])
  expect_identical(using_evex[!grepl("avx512", using_evex)], character())
  if (probe("probe_has_cores", 2L)) expect_gt(length(using_evex), 0)
})
