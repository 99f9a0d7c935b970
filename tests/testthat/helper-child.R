# Runs fun(probe, ...) in a child R process with this package and the
# boundary probe loaded, and returns its value.  Whatever could kill R runs
# there, so that a crash is a failed test naming the signal rather than a
# test run that dies before its summary.
signal_names <- c("4" = "SIGILL", "6" = "SIGABRT", "7" = "SIGBUS", "8" = "SIGFPE",
                  "9" = "SIGKILL", "11" = "SIGSEGV")

run_in_child <- function(fun, ...) {
  environment(fun) <- globalenv()  # ship the function, not the test's frame
  files <- tempfile(c("child-input", "child-output", "child-log"), fileext = c(".rds", ".rds", ".txt"))
  on.exit(unlink(files))
  saveRDS(list(fun = fun, args = list(...), probe = probe_library()), files[1])
  driver <- c(
    "suppressMessages(library(trelmora))",
    "job <- readRDS(commandArgs(TRUE)[1])",
    "dll <- dyn.load(job$probe)",
    "probe <- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)",
    "saveRDS(do.call(job$fun, c(list(probe), job$args)), commandArgs(TRUE)[2])")
  script <- tempfile("child", fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(driver, script)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), shQuote(files[1]), shQuote(files[2])),
                    stdout = files[3], stderr = files[3],
                    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  if (status != 0 || !file.exists(files[2])) {
    how <- if (status > 128) {
      signal <- as.character(status - 128)
      sprintf("was killed by signal %s (%s)", signal, signal_names[signal])
    } else {
      sprintf("exited with status %d", status)
    }
    log <- if (file.exists(files[3])) tail(readLines(files[3]), 20) else character()
    stop("the child R process ", how, "\n", paste(log, collapse = "\n"), call. = FALSE)
  }
  readRDS(files[2])
}
