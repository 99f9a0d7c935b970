# Times trelmora against base R in one process, alternating the two, and
# prints medians, GFLOP/s and the ratio (base R time / trelmora time, so
# above 1 means trelmora is faster), and the minor page faults of one call of
# each (Linux).  Usage: bench.R LABEL OUTDIR [quick | wide]
library(trelmora)
options(width = 200)
args <- commandArgs(TRUE)
label <- if (length(args) >= 1) args[1] else "default"
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- length(args) >= 3 && args[3] == "quick"
wide_only <- length(args) >= 3 && args[3] == "wide"

blas <- extSoftVersion()[["BLAS"]]
cat(sprintf("BLAS:   %s\nLAPACK: %s\n", blas, La_library()))
cat(sprintf("OPENBLAS_NUM_THREADS=%s\n", Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)")))
cat(sprintf("trelmora numeric cores: %s\n", trelmora:::numeric_cores_name()))

# The core's widest FMA peak (512 bits where the AVX-512 build runs), for
# the share of it that the cross-product reaches; and the kernels OpenBLAS
# chose for this CPU.
cores <- trelmora:::numeric_cores_name()
peak <- NA_real_
corename <- ""
if (cores %in% c("avx2+fma", "avx512")) {
  dir <- tempfile("peak")
  dir.create(dir)
  file.copy(file.path("bench", "peak.c"), dir)  # the source, wherever the results go
  old <- setwd(dir)
  flags <- if (cores == "avx512") "-O2 -mavx512f -mfma" else "-O2 -mavx2 -mfma"
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "peak.c"),
                    env = sprintf("PKG_CFLAGS='%s'", flags), stdout = FALSE, stderr = FALSE)
  if (status == 0) {
    dll <- dyn.load(file.path(dir, paste0("peak", .Platform$dynlib.ext)))
    peak <- .C(if (cores == "avx512") "fma_peak_512" else "fma_peak", gflops = double(1))$gflops
    corename <- .C("blas_corename", name = "")$name
    dyn.unload(dll[["path"]])
  }
  setwd(old)
  cat(sprintf("FMA peak of one core, %s bits: %.1f GFLOP/s\n", if (cores == "avx512") 512 else 256, peak))
  if (nzchar(corename)) cat(sprintf("OpenBLAS kernels: %s (OPENBLAS_CORETYPE=%s)\n", corename,
                                    Sys.getenv("OPENBLAS_CORETYPE", "unset")))
}

# Seconds per call; small workloads are repeated so that each timing spans
# at least 50 ms of the clock.
time_once <- function(f, loops) {
  gc(FALSE)
  t <- proc.time()[["elapsed"]]
  for (i in seq_len(loops)) f()
  (proc.time()[["elapsed"]] - t) / loops
}

# Minor page faults (first touches of fresh memory) of one call.
minor_faults <- function() {
  if (!file.exists("/proc/self/stat")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10])
}
faults_of <- function(f) {
  gc(FALSE)
  before <- minor_faults()
  f()
  minor_faults() - before
}

# Alternates the two so that drift in the machine's speed hits both alike.
compare <- function(ours, base, reps) {
  first <- time_once(ours, 1)
  loops <- max(1, ceiling(0.05 / max(first, 1e-5)))
  times <- matrix(NA_real_, reps, 2)
  for (r in seq_len(reps)) {
    times[r, 1] <- time_once(ours, loops)
    times[r, 2] <- time_once(base, loops)
  }
  c(apply(times, 2, median), faults_of(ours), faults_of(base))
}

set.seed(1)
rows <- list()
crossprod_shapes <- list(tall = c(10000, 100), tall = c(20000, 300), tall = c(6000, 600),
                         tall = c(10000, 1000), square = c(500, 500), square = c(1000, 1000),
                         square = c(2000, 2000), wide = c(100, 2000), wide = c(300, 3000),
                         wide = c(200, 4000), wide = c(50, 8000), wide = c(1000, 8000))
if (quick) crossprod_shapes <- crossprod_shapes[c(3, 6)]
if (wide_only) crossprod_shapes <- crossprod_shapes[names(crossprod_shapes) == "wide"]
for (i in seq_along(crossprod_shapes)) {
  shape <- crossprod_shapes[[i]]
  A <- matrix(rnorm(prod(shape)), shape[1], shape[2])
  flops <- shape[1] * shape[2] * (shape[2] + 1)
  reps <- if (flops > 5e9) 3 else 7
  t <- compare(function() crossprodRcpp(A), function() crossprod(A), reps)
  rows[[length(rows) + 1]] <- data.frame(
    workload = "crossprod", shape = names(crossprod_shapes)[i],
    size = sprintf("%d x %d", shape[1], shape[2]), flops = flops,
    trelmora_s = t[1], base_s = t[2], trelmora_faults = t[3], base_faults = t[4])
}
eigen_sizes <- if (wide_only) numeric() else if (quick) c(500, 1000) else c(100, 200, 500, 1000, 2000)
for (n in eigen_sizes) {
  X <- matrix(rnorm(n * n), n)
  M <- X + t(X)
  reps <- if (n >= 1000) 3 else 7
  t <- compare(function() getEigenValuesRcpp(M),
               function() eigen(M, symmetric = TRUE, only.values = TRUE), reps)
  rows[[length(rows) + 1]] <- data.frame(
    workload = "eigenvalues", shape = "square", size = sprintf("n = %d", n),
    flops = 4 / 3 * n^3, trelmora_s = t[1], base_s = t[2], trelmora_faults = t[3],
    base_faults = t[4])
}
results <- do.call(rbind, rows)
results$trelmora_gflops <- results$flops / results$trelmora_s / 1e9
results$base_gflops <- results$flops / results$base_s / 1e9
results$ratio <- results$base_s / results$trelmora_s
results$peak_share <- ifelse(results$workload == "crossprod",
                             results$trelmora_gflops / peak, NA_real_)

table <- with(results, data.frame(
  workload, shape, size,
  "trelmora ms" = sprintf("%.1f", 1000 * trelmora_s), "base R ms" = sprintf("%.1f", 1000 * base_s),
  "trelmora GFLOP/s" = sprintf("%.1f", trelmora_gflops), "base GFLOP/s" = sprintf("%.1f", base_gflops),
  "ratio" = sprintf("%.2f", ratio),
  "of peak" = ifelse(is.na(peak_share), "", sprintf("%.0f%%", 100 * peak_share)),
  "trelmora faults" = trelmora_faults, "base faults" = base_faults,
  check.names = FALSE))
cat(sprintf("\n%s (eigenvalue GFLOP/s counted as 4/3 n^3)\n", label))
print(table, row.names = FALSE, right = TRUE)

dir.create(outdir, showWarnings = FALSE)
if (!wide_only) writeLines(c(sprintf("BLAS: %s%s", blas, if (nzchar(corename)) paste(", kernels", corename) else ""),
             sprintf("numeric cores: %s, RcppEigen %s", cores, packageVersion("RcppEigen")),
             sprintf("FMA peak: %.1f GFLOP/s", peak), capture.output(print(table, row.names = FALSE))),
           file.path(outdir, sprintf("results-%s.txt", label)))

if (wide_only) quit(save = "no")
png(file.path(outdir, sprintf("results-%s.png", label)), width = 1000, height = 450)
par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
shapes <- c(tall = 1, square = 2, wide = 3)
for (w in c("crossprod", "eigenvalues")) {
  r <- results[results$workload == w, ]
  r$x <- if (w == "crossprod") r$flops / 1e9 else as.numeric(sub("n = ", "", r$size))
  plot(NA, log = "xy", xlim = range(r$x), ylim = range(c(r$base_s, r$trelmora_s)),
       xlab = if (w == "crossprod") "GFLOP (m n (n + 1))" else "n",
       ylab = "median seconds", main = sprintf("%s, base R on %s", w, label))
  for (shape in unique(r$shape)) {
    g <- r[r$shape == shape, ]
    g <- g[order(g$x), ]
    lines(g$x, g$base_s, type = "b", pch = shapes[[shape]], col = "grey30")
    lines(g$x, g$trelmora_s, type = "b", pch = shapes[[shape]], col = "firebrick")
  }
  kinds <- unique(r$shape)
  legend("topleft", c("trelmora", "base R", kinds), col = c("firebrick", "grey30", rep("black", length(kinds))),
         lty = c(1, 1, rep(NA, length(kinds))), pch = c(NA, NA, shapes[kinds]), bty = "n")
}
invisible(dev.off())
cat(sprintf("\nwrote %s/results-%s.txt and .png\n", outdir, label))
