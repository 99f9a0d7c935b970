# The ill-conditioned quadratic (t on [100, 101], condition number 1.4e9,
# y ~ t + I(t^2)) against its exact least-squares solution: the largest
# relative error of the coefficients of lm(), of the normal equations and
# of lmBlocks() at its default block and at blocks of 1000 rows, over 6
# seeds.  t lies on the grid of 2^-19, so that t^2 is exact.
#  - in the span: y = 1 + t + t^2 / 128 is exact as well (every partial sum
#    a multiple of 2^-45 below 2^8), so the solution is (1, 1, 1/128);
#    350,000 rows in order of t, one block at the default size;
#  - noisy: y = 1 + t + t^2 / 100 + N(0, 0.1^2), 1e6 rows in order of t,
#    solved by a Householder QR in 113-bit arithmetic (exact-lsq.c).
# Sourced by regression.R; runs alone too.
suppressMessages(library(trelmora))
options(width = 200)
dir <- tempfile("exact")
dir.create(dir)
file.copy(file.path("bench", "exact-lsq.c"), dir)
old <- setwd(dir)
status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "exact-lsq.c"), stdout = FALSE, stderr = FALSE)
setwd(old)
if (status != 0) stop("bench/exact-lsq.c did not compile")
exact_dll <- dyn.load(file.path(dir, paste0("exact-lsq", .Platform$dynlib.ext)))
exact_solution <- function(X, y) {
  r <- .C("exact_least_squares", as.double(cbind(X, y)), nrow(X), ncol(X), hi = double(ncol(X)),
          lo = double(ncol(X)), status = 0L)
  if (r$status != 0) stop("the exact solution failed")
  list(hi = r$hi, lo = r$lo)
}
# the largest relative error, the difference taken as (b - hi) - lo
error_of <- function(b, exact) max(abs((b - exact$hi) - exact$lo) / abs(exact$hi))

designs <- list(
  "in the span, 350,000 rows" = function(seed) {
    set.seed(seed)
    k <- sort(sample(0:2^19, 349525, TRUE))
    t <- 100 + k / 2^19
    list(data = data.frame(t = t, y = 1 + t + t^2 / 128, k = k), exact = list(hi = c(1, 1, 1 / 128), lo = numeric(3)))
  },
  "noisy, 1e6 rows" = function(seed) {
    set.seed(seed)
    k <- sort(sample(0:2^19, 1e6, TRUE))
    t <- 100 + k / 2^19
    d <- data.frame(t = t, y = 1 + t + t^2 / 100 + rnorm(length(t), sd = 0.1), k = k)
    list(data = d, exact = exact_solution(cbind(1, t, t^2), d$y))
  })
summary_of <- function(e) sprintf("%.1e (%.1e-%.1e)", median(e), min(e), max(e))
rows <- list()
for (name in names(designs)) {
  errors <- vapply(1:6, function(seed) {
    case <- designs[[name]](seed)
    d <- case$data
    X <- cbind(1, d$t, d$t^2)
    normal <- tryCatch(drop(solve(crossprod(X), crossprod(X, d$y))), error = function(e) rep(NA, 3))
    c(lm = error_of(coef(lm(y ~ t + I(t^2), d)), case$exact), normal = error_of(normal, case$exact),
      default = error_of(coef(lmBlocks(y ~ t + I(t^2), d)), case$exact),
      rows_1000 = error_of(coef(lmBlocks(y ~ t + I(t^2), d, block_rows = 1000)), case$exact))
  }, numeric(4))
  normal <- if (anyNA(errors["normal", ])) "singular" else summary_of(errors["normal", ])
  rows[[name]] <- data.frame(design = name, "lm()" = summary_of(errors["lm", ]), "normal equations" = normal,
                             "lmBlocks() default" = summary_of(errors["default", ]),
                             "lmBlocks() 1000 rows" = summary_of(errors["rows_1000", ]), check.names = FALSE)
}
dyn.unload(exact_dll[["path"]])
unlink(dir, recursive = TRUE)
cat(sprintf("\n== the quadratic in t on [100, 101] (condition number 1.4e9) against its exact solution: %s\n",
            "largest relative error of the coefficients, median (range) over 6 seeds"))
print(do.call(rbind, rows), row.names = FALSE)
