# Calls that reach every path of the library once or a few times: results
# (over the suite's shape sweeps too), every refusal, allocation failure, R
# refusing the result, failures of the condition's own construction, and the
# boundary probe's failures.
library(trelmora)
refused <- function(expr) inherits(try(expr, silent = TRUE), "try-error")

set.seed(5)
for (shape in list(c(0, 0), c(3, 0), c(0, 3), c(1, 1), c(7, 3), c(3, 7), c(130, 70))) {
  A <- matrix(rnorm(prod(shape)), shape[1], shape[2])
  stopifnot(isTRUE(all.equal(crossprodRcpp(A)[[1]], crossprod(A))))
}
stopifnot(identical(crossprodRcpp(c(1, 2))[[1]], matrix(5, 1, 1)),
          identical(getEigenValuesRcpp(matrix(0, 0, 0)), numeric(0)))
for (n in c(1, 2, 5, 40)) {
  M <- crossprod(matrix(rnorm(n * n), n))
  stopifnot(isTRUE(all.equal(getEigenValuesRcpp(M),
                             rev(eigen(M, symmetric = TRUE)$values))))
}
# (a NaN off the diagonal: Eigen 3.4 takes a diagonal one as converged)
unconverged <- diag(3)
unconverged[3, 1] <- NaN
bad <- list(1:3, TRUE, 1i, as.raw(1), factor("a"), "a", list(1), NULL, sum,
            globalenv(), quote(x), matrix(1, 2, 3), c(1, 2), unconverged)
for (x in bad) {
  stopifnot(refused(crossprodRcpp(x)) || is.numeric(x))
  stopifnot(refused(getEigenValuesRcpp(x)))
}
stopifnot(refused(crossprodRcpp(matrix(0, 0, 1.6e9))))
stopifnot(refused(crossprodRcpp(matrix(0, 0, .Machine$integer.max))))

mem.maxVSize(sum(gc()[, 2]) + 60)
stopifnot(refused(crossprodRcpp(matrix(1, 1, 4096))))
mem.maxVSize(Inf)

assign("sys.calls", function() stop("refused"), envir = globalenv())
stopifnot(refused(crossprodRcpp("a")))
rm("sys.calls", envir = globalenv())

# the probe is compiled by a child process, outside valgrind
test_path <- function(...) file.path("tests", "testthat", ...)
source(test_path("helper-probe.R"))
probe <- boundary_probe()
if (is.null(probe)) stop("the boundary probe could not be compiled")
# the shape sweeps of the test suite, at fewer depths
source(test_path("helper-sweep.R"))
builds <- runnable_builds(probe)
problems <- c(crossprod_sweep(probe, c(0:3, 8, 13, 49), sweep_cols, builds),
              zero_rows_sweep(probe, 600, c(1000, 2049), builds),
              eigen_sweep(probe, sweep_eigen_sizes, builds))
if (length(problems)) stop(paste(problems, collapse = "\n"))

for (how in c(1, 2, 3)) stopifnot(refused(probe("probe_draw_then_fail", how)))
stopifnot(refused(probe("probe_throw_int", 1)), refused(probe("probe_r_error", 1)),
          refused(probe("probe_fail_after_hold", 1)))
assign("simpleError", function(...) stop("refused"), envir = globalenv())
stopifnot(refused(probe("probe_throw_int", 1)))
rm("simpleError", envir = globalenv())
stopifnot(identical(tryCatch(probe("probe_throw_interrupt", 1), interrupt = function(c) "i"), "i"))
cat("valgrind calls: done\n")
