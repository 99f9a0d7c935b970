# Runs the test suite against the installed package, each test file in a
# child R process of its own, so that a file that crashes R or stalls is one
# named failure and the other files still run.  Ends with the line
# "N passed, N failed" (", N skipped" after it, each skip's reason above it).
#
# Usage: Rscript dev/run-tests.R [--fail-on-skip] [--timeout=SECONDS]
#                                  [--r="COMMAND"] [--exit-crash-ok]
#                                  [--exclude=REGEX] [--jobs=N] [FILTER]
#   --fail-on-skip   a skipped test fails the run (where every test must run),
#                    but for the AVX-512 build's tests where the CPU lacks
#                    AVX-512 or the build was left out (Eigen 3.3): those
#                    skips are named "AVX-512 build: ..." and counted apart
#   --timeout        the bound on each file, 900 s by default (needs coreutils'
#                    timeout; without it files run unbounded)
#   --r              the command that starts a child R, as "R --vanilla ..."
#                    would be started (old-cpu uses R under qemu)
#   --exit-crash-ok  a child that wrote its whole results and then died while
#                    R exited is judged by its results (R under qemu-user
#                    crashes at exit once rlang is loaded)
#   --exclude        a regular expression on the file names to leave out
#   --jobs           how many files run at a time, 2 by default (most files
#                    keep one core busy); each file's output is shown whole
#                    once it has ended
#   FILTER           a regular expression on the file names, as test_dir()'s
#
# The exit status is the whole pass rule: 0 when no test failed (nor was
# skipped, with --fail-on-skip), 1 otherwise.  Callers use it, not the text.
options(warn = 1)
args <- commandArgs(TRUE)
flag <- function(name) any(args == paste0("--", name))
value <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
fail_on_skip <- flag("fail-on-skip")
exit_crash_ok <- flag("exit-crash-ok")
timeout <- as.numeric(value("timeout", "900"))
jobs <- if (.Platform$OS.type == "windows") 1L else as.integer(value("jobs", "2"))
r_command <- strsplit(value("r", file.path(R.home("bin"), "R")), " +")[[1]]
filter <- grep("^--", args, value = TRUE, invert = TRUE)

suppressMessages(library(trelmora))
cat(sprintf("trelmora %s on %s with Rcpp %s, RcppEigen %s and future %s (%s); numeric cores: %s\n",
            packageVersion("trelmora"), R.version.string, packageVersion("Rcpp"),
            packageVersion("RcppEigen"), packageVersion("future"), R.version$arch,
            trelmora:::numeric_cores_name()))

dir <- "tests/testthat"
files <- sort(list.files(dir, pattern = "^test-.*\\.R$"))
if (length(filter)) files <- files[grepl(filter[1], files)]
exclude <- value("exclude", "")
if (nzchar(exclude)) files <- files[!grepl(exclude, files)]
# The longest files start first, so that no job idles at the end while one
# long file runs alone (the sweeps alone take minutes at -O0 or sanitized).
longest <- c("test-sweep.R", "test-blocks.R", "test-store-plans.R", "test-model-accuracy.R",
             "test-differential.R", "test-regression.R", "test-glm-step.R")
files <- c(intersect(longest, files), setdiff(files, longest))

# What a child runs: one file through testthat, its counts saved for us.
child <- tempfile("test-child", fileext = ".R")
writeLines(c(
  "args <- commandArgs(TRUE)",
  "suppressMessages(library(testthat))",
  "results <- test_file(file.path(args[1], args[2]), package = 'trelmora',",
  "                     load_package = 'installed', reporter = 'summary', stop_on_failure = FALSE)",
  "table <- as.data.frame(results)",
  "skips <- unlist(lapply(results, function(test) vapply(Filter(function(o)",
  "  inherits(o, 'expectation_skip'), test$results), function(o)",
  "  sprintf('%s (%s)', test$test, conditionMessage(o)), '')))",
  "failures <- unlist(lapply(results, function(test) vapply(Filter(function(o)",
  "  inherits(o, c('expectation_failure', 'expectation_error')), test$results), function(o)",
  "  sprintf('%s (%s)', test$test, substr(gsub('\\\\s+', ' ', conditionMessage(o)), 1, 300)), '')))",
  "saveRDS(list(passed = sum(table$passed), failed = sum(table$failed) + sum(table$error),",
  "             skipped = sum(table$skipped), skips = as.character(skips),",
  "             failures = as.character(failures)), args[3])"), child)

signal_names <- c("1" = "SIGHUP", "2" = "SIGINT", "4" = "SIGILL", "6" = "SIGABRT",
                  "7" = "SIGBUS", "8" = "SIGFPE", "9" = "SIGKILL", "11" = "SIGSEGV",
                  "15" = "SIGTERM")
bounded <- nzchar(Sys.which("timeout"))
# The compiled boundary probe is shared by the children: built once per run.
Sys.setenv(TRELMORA_PROBE_DIR = tempfile("probe"))
# Every test runs here; R CMD check, where NOT_CRAN is unset, leaves out the
# long ones marked skip_on_cran() (the plans' and the cores' sweeps), which
# this runner has run on the same build.
Sys.setenv(NOT_CRAN = "true")

run_file <- function(file) {
  out <- tempfile("results", fileext = ".rds")
  log <- tempfile("output", fileext = ".txt")
  on.exit(unlink(c(out, log)))
  command <- c(r_command, "--vanilla", "--quiet", "--no-echo", "-f", child,
               "--args", dir, file, out)
  if (bounded) command <- c("timeout", "-k", "10", format(timeout), command)
  started <- Sys.time()
  status <- suppressWarnings(system2(command[1], shQuote(command[-1]), stdout = log, stderr = log))
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  # one write, so that files ending together do not interleave
  cat(paste0(sprintf("--- %s (%.0f s)\n", file, elapsed),
             paste(c(readLines(log, warn = FALSE), ""), collapse = "\n")))
  got <- if (file.exists(out)) readRDS(out)
  if (status == 0 && !is.null(got)) return(got)
  if (!is.null(got) && exit_crash_ok) return(got)
  how <- if (bounded && status == 124) {
    sprintf("stalled: still running after %g s and was stopped", timeout)
  } else if (bounded && status == 137 && elapsed >= timeout) {
    sprintf("stalled: still running after %g s and was killed", timeout)
  } else if (status > 128) {
    signal <- as.character(status - 128)
    sprintf("its R process was killed by signal %s (%s)", signal,
            if (is.na(signal_names[signal])) "?" else signal_names[signal])
  } else {
    sprintf("its R process exited with status %d", status)
  }
  if (!is.null(got)) how <- paste(how, "after its tests ran")
  problem <- sprintf("%s: %s", file, how)
  cat("FAILED:", problem, "\n")
  list(passed = if (is.null(got)) 0 else got$passed,
       failed = if (is.null(got)) 1 else got$failed + 1,
       skipped = if (is.null(got)) 0 else got$skipped,
       skips = if (is.null(got)) character() else got$skips,
       failures = if (is.null(got)) character() else got$failures, problem = problem)
}

results <- if (jobs > 1) {
  parallel::mclapply(files, run_file, mc.cores = jobs, mc.preschedule = FALSE)
} else {
  lapply(files, run_file)
}
results <- lapply(seq_along(files), function(i) {
  if (!inherits(results[[i]], "try-error")) return(results[[i]])
  problem <- sprintf("%s: the runner could not run it: %s", files[i], results[[i]])
  cat("FAILED:", problem, "\n")
  list(passed = 0, failed = 1, skipped = 0, skips = character(), problem = problem)
})
total <- function(field) sum(vapply(results, function(r) as.numeric(r[[field]]), 0))
for (i in seq_along(files)) {
  for (skip in results[[i]]$skips) cat(sprintf("skipped: %s: %s\n", files[i], skip))
}
# Each failure again, in a line, just above the count: a log's tail names it.
for (i in seq_along(files)) {
  for (failure in results[[i]]$failures) cat(sprintf("failed: %s: %s\n", files[i], failure))
}
for (r in results) if (!is.null(r$problem)) cat("failed:", r$problem, "\n")
passed <- total("passed")
failed <- total("failed")
skipped <- total("skipped")
if (length(files) == 0) {
  cat("no test file matched\n")
  failed <- failed + 1
}
# (the words that helper-probe.R begins these skips with; testthat puts
# "Reason: " before them)
allowed <- sum(vapply(results, function(r) sum(grepl("AVX-512 build: ", r$skips, fixed = TRUE)), 0))
if (allowed > 0) {
  cat(sprintf("%d skipped test%s of the AVX-512 build, which this CPU or this build lacks%s\n",
              allowed, if (allowed == 1) "" else "s", if (fail_on_skip) " (allowed)" else ""))
}
if (fail_on_skip && skipped > allowed) cat("skips fail this run (--fail-on-skip)\n")
cat(sprintf("%d passed, %d failed%s\n", passed, failed,
            if (skipped > 0) sprintf(", %d skipped", skipped) else ""))
quit(status = if (failed > 0 || (fail_on_skip && skipped > allowed)) 1 else 0)
