# Runs the test suite against the installed package and ends with the line
# "N passed, N failed" (", N skipped" after it when tests were skipped, each
# skip's reason listed above it); exits non-zero on any failure or error.
suppressMessages(library(testthat))
library(trelmora)
cat(sprintf("trelmora %s on %s with Rcpp %s and RcppEigen %s (%s); numeric cores: %s\n",
            packageVersion("trelmora"), R.version.string, packageVersion("Rcpp"),
            packageVersion("RcppEigen"), R.version$arch, trelmora:::numeric_cores_name()))

results <- test_dir("tests/testthat", package = "trelmora", load_package = "installed",
                    reporter = "summary", stop_on_failure = FALSE)
table <- as.data.frame(results)
passed <- sum(table$passed)
failed <- sum(table$failed) + sum(table$error)
skipped <- sum(table$skipped)
for (test in results) {
  for (outcome in test$results) {
    if (inherits(outcome, "expectation_skip"))
      cat(sprintf("skipped: %s (%s)\n", test$test, conditionMessage(outcome)))
  }
}
cat(sprintf("%d passed, %d failed%s\n", passed, failed,
            if (skipped > 0) sprintf(", %d skipped", skipped) else ""))
quit(status = if (failed > 0) 1 else 0)
