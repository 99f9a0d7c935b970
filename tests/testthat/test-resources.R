# Not under a sanitizer, which keeps freed memory in quarantine.
resident_memory_is_ours <- function() {
  file.exists("/proc/self/status") && !nzchar(Sys.getenv("TRELMORA_SANITIZED"))
}

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
available_gb <- function() {
  info <- readLines("/proc/meminfo")
  as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^MemAvailable", info, value = TRUE))) / 1024^2
}
mixed_calls <- function(times) {
  M <- matrix(c(2, 1, 1, 2), 2)
  for (i in seq_len(times)) {
    crossprodRcpp(M)
    getEigenValuesRcpp(M)
    try(crossprodRcpp(1:2), silent = TRUE)
    try(getEigenValuesRcpp("a"), silent = TRUE)
    try(getEigenValuesRcpp(matrix(1, 2, 3)), silent = TRUE)
    try(crossprodRcpp(matrix(0, 0, 1e5)), silent = TRUE)
  }
}

test_that("calls leave R's protection stack balanced", {
  # R checks the balance of .Call only in code that is not byte-compiled, and
  # reports an imbalance on the message stream rather than as a warning
  old <- compiler::enableJIT(0)
  on.exit(compiler::enableJIT(old))
  ns <- asNamespace("trelmora")
  crossprod_call <- function(x) .Call(ns$trelmora_crossprodRcpp, x)
  eigen_call <- function(x) .Call(ns$trelmora_getEigenValuesRcpp, x)
  M <- matrix(c(2, 1, 1, 2), 2)
  messages <- capture.output(type = "message", for (i in 1:20) {
    crossprod_call(M)
    crossprod_call(numeric(0))
    eigen_call(M)
    eigen_call(matrix(0, 0, 0))
    try(crossprod_call(1:2), silent = TRUE)
    try(eigen_call(matrix(1, 2, 3)), silent = TRUE)
  })
  expect_false(any(grepl("imbalance", messages)), info = paste(messages, collapse = "\n"))
})

test_that("memory stays flat over thousands of calls, successes and refusals mixed", {
  mixed_calls(500)
  before <- gc(full = TRUE)[, "used"]
  resident <- numeric()
  for (batch in 1:3) {
    mixed_calls(2000)
    after <- gc(full = TRUE)[, "used"]
    if (resident_memory_is_ours()) resident[batch] <- rss_mb()
  }
  expect_lt(after[["Ncells"]] - before[["Ncells"]], 1000)
  expect_lt(after[["Vcells"]] - before[["Vcells"]], 1000)
  # the first batch may still grow R's heap; after it, 24,000 calls add nothing
  if (resident_memory_is_ours()) expect_lt(resident[3] - resident[1], 8)
})

test_that("storage that cannot be had ends in a std::bad_alloc condition", {
  for (cols in c(1e5, .Machine$integer.max)) {
    err <- tryCatch(crossprodRcpp(matrix(0, 0, cols)), error = identity)
    expect_identical(class(err), c("std::bad_alloc", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), "std::bad_alloc")
  }
  expect_identical(crossprodRcpp(1)[[1]], matrix(1, 1, 1))
})

test_that("when R refuses the result, R's error arrives unchanged and the C++ storage is freed", {
  A <- matrix(1, 1, 4096)  # the result needs 128 MiB, the kernel twice that
  gc()
  limit <- sum(gc()[, "(Mb)"][1:2]) + 60
  old <- mem.maxVSize(limit)
  on.exit(mem.maxVSize(Inf))
  before <- if (resident_memory_is_ours()) rss_mb()
  for (i in 1:4) {
    err <- tryCatch(crossprodRcpp(A), error = identity)
    expect_false(inherits(err, "C++Error"))
    expect_match(conditionMessage(err), "memory|allocate")
  }
  mem.maxVSize(Inf)
  if (resident_memory_is_ours()) expect_lt(rss_mb() - before, 100)
  expect_identical(dim(crossprodRcpp(A)[[1]]), c(4096L, 4096L))
})

test_that("a plain vector longer than 2^31 - 1 elements is viewed whole", {
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")), "run by make test, not R CMD check")
  skip_if(nzchar(Sys.getenv("TRELMORA_SANITIZED")), "too large for a sanitized run")
  skip_if(identical(Sys.getenv("TRELMORA_LONG_VECTOR_TEST"), "false"), "turned off for this run")
  skip_if_not(file.exists("/proc/meminfo") && available_gb() > 20,
              "needs more than 20 GB of free memory for a 16 GB vector")
  n <- 2^31 + 9
  x <- rep(1, n)
  on.exit(rm(x))
  expect_identical(crossprodRcpp(x)[[1]], matrix(n, 1, 1))
  err <- tryCatch(getEigenValuesRcpp(x), error = identity)
  expect_identical(conditionMessage(err), sprintf("non-square matrix: %.0f x 1", n))
})
