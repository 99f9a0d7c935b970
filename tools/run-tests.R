# Runs the test suite against the installed package and ends with the line
# "N passed, N failed"; exits non-zero on any failure or error.
suppressMessages(library(testthat))
library(trelmora)

results <- as.data.frame(test_dir("tests/testthat", package = "trelmora",
                                  load_package = "installed",
                                  reporter = "summary",
                                  stop_on_failure = FALSE))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
