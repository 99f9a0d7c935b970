test_that("the build of the numeric cores matches what the CPU reports", {
  probe <- boundary_probe()
  expect_true(probe("probe_has_cores", 0L))
  wide <- probe("probe_has_cores", 1L) && probe("probe_cpu_has_avx2_fma")
  expect_identical(trelmora:::numeric_cores_name(), if (wide) "avx2+fma" else "baseline")
})

test_that("the baseline and AVX2+FMA builds agree to rounding", {
  probe <- boundary_probe()
  skip_if_not(trelmora:::numeric_cores_name() == "avx2+fma", "this CPU runs the baseline build only")
  set.seed(9)
  for (shape in list(c(1, 1), c(5, 3), c(3, 5), c(40, 13), c(333, 97), c(1000, 250), c(64, 600))) {
    A <- matrix(rnorm(prod(shape)), shape[1], shape[2])
    base <- probe("probe_cores_crossprod", A, 0L)
    wide <- probe("probe_cores_crossprod", A, 1L)
    lower <- lower.tri(base, diag = TRUE)
    bound <- crossprod_error_bound(A)
    expect_true(all(abs(base - wide)[lower] <= bound[lower]), label = paste(shape, collapse = " x "))
    expect_true(all(wide[!lower] == 0))
  }
  for (n in c(1, 2, 7, 64, 300)) {
    M <- crossprod(matrix(rnorm(n * n), n)) - n
    base <- probe("probe_cores_eigenvalues", M, 0L)
    wide <- probe("probe_cores_eigenvalues", M, 1L)
    expect_true(all(abs(base - wide) <= 16 * n * .Machine$double.eps * max(abs(base))),
                label = paste("n =", n))
  }
})

test_that("no code outside the AVX2+FMA build uses AVX instructions", {
  probe <- boundary_probe()
  skip_if_not(probe("probe_has_cores", 1L), "built without the wide cores")
  objdump <- Sys.which("objdump")
  skip_if(!nzchar(objdump), "needs objdump")
  lib <- file.path(system.file("libs", package = "trelmora"), paste0("trelmora", .Platform$dynlib.ext))
  listing <- system2(objdump, c("-d", "-C", "--no-show-raw-insn", shQuote(lib)), stdout = TRUE)
  starts <- grepl("^[0-9a-f]+ <.*>:$", listing)
  owner <- cumsum(starts)
  names <- sub("^[0-9a-f]+ <(.*)>:$", "\\1", listing[starts])
  vex <- grepl("^\\s*[0-9a-f]+:\\s+v[a-z0-9]+\\s", listing)
  using_vex <- unique(names[owner[vex]])
  expect_gt(length(using_vex), 0)
  expect_identical(using_vex[!grepl("avx2_fma", using_vex)], character())
})
