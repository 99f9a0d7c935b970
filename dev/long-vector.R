# A plain double vector longer than 2^31 - 1 elements is viewed whole.  It
# needs a 16 GB vector, so it runs on its own (make long-vector), not in the
# test suite, and only where more than 20 GB are free.
library(trelmora)
available_gb <- if (file.exists("/proc/meminfo")) {
  info <- readLines("/proc/meminfo")
  as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^MemAvailable", info, value = TRUE))) / 1024^2
} else {
  NA
}
if (is.na(available_gb) || available_gb <= 20) {
  cat(sprintf("long-vector: not run, needs more than 20 GB free (%s GB here)\n",
              format(round(available_gb, 1))))
  quit(status = 0)
}
n <- 2^31 + 9
x <- rep(1, n)
ok <- identical(crossprodRcpp(x)[[1]], matrix(n, 1, 1))
err <- tryCatch(getEigenValuesRcpp(x), error = conditionMessage)
ok <- ok && identical(err, sprintf("non-square matrix: %.0f x 1", n))
cat(if (ok) "long-vector: viewed whole\n" else "long-vector: FAILED\n")
quit(status = if (ok) 0 else 1)
