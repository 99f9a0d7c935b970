# make bench-passes: what a pass costs on each local plan, against the
# plan's floor (as many trivial futures) and against sequential.
#   * the floors: 4 and 8 trivial futures on multicore, multisession and
#     future.mirai's mirai_multisession (where installed);
#   * prcompBlocks() of 20,000 x 3,000 (a spectrum decaying as 1/i, means
#     far from zero), held and from 16 files read by readers, on each plan
#     with 4 workers; held at 100,000 x 3,000 on multicore 4; one pass's
#     time split into its products (the longest run) and the rest;
#   * covBlocks() of 500,000 x 200 on 1, 4 and 8 workers of each plan, and
#     of 2,000,000 x 200 on multicore 8;
#   * the poll loop: seconds a block for 100 to 16,000 one-row readers, one
#     future each, on multisession 2;
#   * the peak memory of covBlocks(A, y) and prcompBlocks() on wide data
#     (4 x 131,072 and 8 x 131,072), each in a fresh R.
# Every time is the median of its runs, in seconds; base R's BLAS runs on one
# thread (bench.sh), since its idle threads would spin beside the workers.
suppressMessages(library(trelmora))
options(width = 200)
cat(sprintf("cores: %d; numeric cores: %s; future %s\n", parallel::detectCores(),
            trelmora:::numeric_cores_name(), packageVersion("future")))
mirai <- requireNamespace("future.mirai", quietly = TRUE)
plans <- list(multicore = future::multicore, multisession = future::multisession)
if (mirai) plans$mirai_multisession <- getExportedValue("future.mirai", "mirai_multisession")

source(file.path("bench", "timing.R"))
on_plan <- function(name, workers, f) {
  old <- if (name == "sequential") future::plan(future::sequential) else
    future::plan(plans[[name]], workers = workers)
  on.exit(future::plan(old))
  f()
}
floor_of <- function(workers) {
  seconds(function() future::value(lapply(seq_len(workers), function(i) future::future(i))), 5)
}
rows_out <- list()
row <- function(...) {
  rows_out[[length(rows_out) + 1L]] <<- data.frame(..., check.names = FALSE)
}
show <- function(title) {
  cat("\n== ", title, "\n", sep = "")
  print(do.call(rbind, rows_out), row.names = FALSE, digits = 3)
  rows_out <<- list()
}

floors <- list()
for (name in names(plans)) for (workers in c(4, 8)) {
  floors[[paste(name, workers)]] <- on_plan(name, workers, function() {
    floor_of(workers)  # the workers are up
    floor_of(workers)
  })
  row(plan = name, workers = workers, "floor, s" = floors[[paste(name, workers)]])
}
show("the plans' floors: as many trivial futures as workers")

# one Gram pass of prepared blocks: the time, its products (the longest
# run, or the whole where it ran in this session) and the rest
one_pass <- function(x, k = 20) {
  blocks <- new.env()
  on.exit(trelmora:::close_blocks(blocks))
  trelmora:::prepare_blocks(blocks, x)
  p <- blocks$source$signature$cols
  if (is.null(p)) p <- ncol(x[[1]]())
  params <- list(center = cbind(rep(1e4, p), 0), scale = rep(1, p), Z = qr.Q(qr(matrix(rnorm(p * k), p))))
  trelmora:::run_pass(blocks, "centred_gram", params)  # the costs known
  took <- seconds(function() trelmora:::run_pass(blocks, "centred_gram", params))
  cost <- blocks$costs$centred_gram
  futures <- if (cost$last == "session") 0 else cost$runs
  products <- if (futures == 0) cost$session else cost$work / futures
  c(pass = took, products = products, rest = took - products, futures = futures)
}

set.seed(1)
n <- 20000
p <- 3000
spectrum <- 100 / seq_len(200)
X <- 1e4 + (matrix(rnorm(n * 200), n) %*% diag(spectrum)) %*% t(qr.Q(qr(matrix(rnorm(p * 200), p)))) +
  matrix(rnorm(n * p, sd = 0.01), n)
files <- vapply(1:16, function(i) tempfile(fileext = ".bin"), "")
per_file <- n / 16
for (i in 1:16) writeBin(as.vector(X[(i - 1) * per_file + seq_len(per_file), ]), files[i])
readers <- lapply(files, function(file) {
  force(file)
  function() matrix(readBin(file, "double", per_file * p), per_file)
})
components <- function(x) {
  passes <- NA
  set.seed(7)  # the same start on every plan, so the same passes
  s <- seconds(function() passes <<- prcompBlocks(x, k = 10)$passes, 1)
  c(s = s, passes = passes)
}
for (source in c("held", "16 files")) {
  x <- if (source == "held") X else readers
  base <- components(x)
  split <- one_pass(x)
  row(source = source, plan = "sequential", workers = 1, s = base[["s"]], passes = base[["passes"]],
      "x sequential" = 1, "pass, s" = split[["pass"]], "products, s" = split[["products"]],
      "rest, s" = split[["rest"]], futures = split[["futures"]], "floor, s" = 0)
  for (name in names(plans)) {
    got <- on_plan(name, 4, function() list(c = components(x), split = one_pass(x)))
    row(source = source, plan = name, workers = 4, s = got$c[["s"]], passes = got$c[["passes"]],
        "x sequential" = base[["s"]] / got$c[["s"]], "pass, s" = got$split[["pass"]],
        "products, s" = got$split[["products"]], "rest, s" = got$split[["rest"]],
        futures = got$split[["futures"]], "floor, s" = floors[[paste(name, 4)]])
  }
}
unlink(files)
show("prcompBlocks() of 20,000 x 3,000, k = 10; one Gram pass (20 columns) split")

# five copies of the same rows, each with noise of its own: the same spectrum
big <- do.call(rbind, rep(list(X), 5)) + matrix(rnorm(5 * n * p, sd = 0.01), 5 * n)
X <- NULL
invisible(gc())
base <- components(big)
on4 <- on_plan("multicore", 4, function() components(big))
row(source = "held 100,000 x 3,000", sequential = base[["s"]], "multicore 4" = on4[["s"]],
    "x sequential" = base[["s"]] / on4[["s"]], passes = on4[["passes"]])
big <- NULL
invisible(gc())
show("prcompBlocks() of 100,000 x 3,000, the same spectrum")

for (rows in c(5e5, 2e6)) {
  A <- matrix(rnorm(rows * 200), rows)
  base <- seconds(function() covBlocks(A))
  row(rows = rows, plan = "sequential", workers = 1, s = base, "x sequential" = 1)
  for (name in names(plans)) for (workers in if (rows == 5e5) c(1, 4, 8) else 8) {
    if (rows > 5e5 && name != "multicore") next
    s <- on_plan(name, workers, function() {
      covBlocks(A[1:10, ])
      seconds(function() covBlocks(A))
    })
    row(rows = rows, plan = name, workers = workers, s = s, "x sequential" = base / s)
  }
  A <- NULL
  invisible(gc())
}
show("covBlocks() of ROWS x 200")

for (count in c(100, 1000, 16000)) {
  one_row <- rep(list(function() matrix(1, 1, 2)), count)
  s <- on_plan("multisession", 2, function() seconds(function() crossprodBlocks(one_row, scheduling = Inf), 1))
  row(blocks = count, "s a block" = s / count)
}
show("the poll loop: one-row readers, one future each, multisession 2")

peak_in_child <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressMessages(library(trelmora))",
               "kb <- function(f) {",
               "  line <- grep(paste0('^', f), readLines('/proc/self/status'), value = TRUE)",
               "  as.numeric(sub('\\\\D*(\\\\d+).*', '\\\\1', line)) / 1024",
               "}",
               "set.seed(1); A <- matrix(rnorm(4 * 131072), 4); y <- matrix(rnorm(8), 4); B <- rbind(A, A + 1)",
               "invisible(gc()); before <- kb('VmRSS')", code, "cat(kb('VmHWM') - before)"), script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE))
}
row(call = "covBlocks(A, y), A 4 x 131,072 (4 MB), y 4 x 2", "peak over the data, MB" =
      peak_in_child("invisible(covBlocks(A, y))"), "block + results, MB" = 4 + 2)
row(call = "prcompBlocks(B, k = 2), B 8 x 131,072 (8 MB)", "peak over the data, MB" =
      peak_in_child("invisible(prcompBlocks(B, k = 2, max_passes = 3))"), "block + results, MB" = 8 + 2 * 12.6)
show("peak memory on wide data, each in a fresh R")
