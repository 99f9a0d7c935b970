# Not under a sanitizer, which keeps freed memory in quarantine.
resident_memory_is_ours <- function() {
  file.exists("/proc/self/status") && !nzchar(Sys.getenv("TRELMORA_SANITIZED"))
}

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}
# Column counts whose n x n result has more than 2^61 - 1 elements, so that its
# size in bytes cannot even be formed: refused everywhere, whatever the
# operating system would overcommit.
unallocatable_cols <- c(1.6e9, .Machine$integer.max)

mixed_calls <- function(times) {
  M <- matrix(c(2, 1, 1, 2), 2)
  for (i in seq_len(times)) {
    crossprodRcpp(M)
    getEigenValuesRcpp(M)
    try(crossprodRcpp(1:2), silent = TRUE)
    try(getEigenValuesRcpp("a"), silent = TRUE)
    try(getEigenValuesRcpp(matrix(1, 2, 3)), silent = TRUE)
    try(crossprodRcpp(matrix(0, 0, unallocatable_cols[1])), silent = TRUE)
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
  for (cols in unallocatable_cols) {
    err <- tryCatch(crossprodRcpp(matrix(0, 0, cols)), error = identity)
    expect_identical(class(err), cpp_error_classes("std::bad_alloc"))
    expect_identical(conditionMessage(err), "std::bad_alloc")
  }
  expect_identical(crossprodRcpp(1)[[1]], matrix(1, 1, 1))
  # 8 TB: a size that can be formed, refused by the system, not by R's limit
  for (call in list(function() crossprodRcpp(matrix(0, 0, 2^20)),
                    function() crossprodBlocks(matrix(0, 0, 2^20))[[1]])) {
    err <- tryCatch(call(), error = identity)
    expect_identical(setdiff(class(err), "trelmora_block_error"), cpp_error_classes("std::bad_alloc"))
  }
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

test_that("an R error while taking the data pointer leaves the argument unheld", {
  skip_if_not(file.exists("/proc/self/maps"), "needs /proc/self/maps (Linux) to see mappings")
  file <- tempfile()
  on.exit(unlink(file))
  writeBin(rep(1, 1000), file)
  mappings <- function() sum(grepl(basename(file), readLines("/proc/self/maps"), fixed = TRUE))
  for (i in 1:50) {
    x <- .Internal(mmap_file(file, "double", FALSE, FALSE, FALSE))
    err <- tryCatch(crossprodRcpp(x), error = identity)
    expect_match(conditionMessage(err), "cannot access data pointer")
    expect_false(inherits(err, "C++Error"))
  }
  expect_gt(mappings(), 0)
  rm(x)
  gc(full = TRUE)
  expect_identical(mappings(), 0L)
})

test_that("the kernels leave no memory of the process flagged for huge pages", {
  skip_if_not(file.exists("/proc/self/smaps"), "needs /proc/self/smaps (Linux) to see the advice")
  # the mappings flagged for huge pages ("hg" among their VmFlags)
  advised <- function() {
    lines <- readLines("/proc/self/smaps")
    headers <- grep("^[0-9a-f]+-[0-9a-f]+ ", lines, value = TRUE)
    flags <- sub("^VmFlags:\\s*", "", grep("^VmFlags:", lines, value = TRUE))
    headers[vapply(strsplit(flags, " "), function(f) "hg" %in% f, NA)]
  }
  before <- advised()
  # 11 MB results, freed and had again: memory the heap hands on to the
  # rest of R, which must come back as it was given
  for (i in 1:3) {
    expect_identical(crossprodRcpp(matrix(1, 1, 1200))[[1]], matrix(1, 1200, 1200))
    expect_identical(unname(covBlocks(matrix(c(1, 2), 2, 1200))), matrix(0.5, 1200, 1200))
  }
  after <- advised()
  expect_identical(after, before)
  expect_false(any(grepl("[heap]", after, fixed = TRUE)))
})

test_that("on wide data the panels follow the block: a call's peak is about its data and results", {
  # each call in a fresh child, whose peak resident memory is its own (not
  # under a sanitizer, whose allocator keeps what is freed)
  # and, measured after it, whether what it gave agrees with base R's
  peak_of <- function(call, reference, tolerance) {
    run_in_child(function(probe, call, reference, tolerance) {
      kb <- function(field) {
        line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
        if (length(line)) as.numeric(sub("\\D*(\\d+).*", "\\1", line)) / 1024 else NA
      }
      set.seed(1)
      A <- matrix(rnorm(4 * 131072), 4)  # 4 MB, 131,072 columns
      y <- matrix(rnorm(8), 4)
      invisible(gc())
      before <- kb("VmRSS")
      got <- call(A, y)
      peak <- kb("VmHWM") - before
      list(peak = peak, agrees = isTRUE(all.equal(got, reference(A, y), tolerance = tolerance)))
    }, call, reference, tolerance)
  }
  # covBlocks(A, y): the 4 MB block and its 2 MB result (the panels held
  # 256 rows whatever the block's height: 263 MB more)
  cov_peak <- peak_of(function(A, y) covBlocks(A, y), function(A, y) cov(A, y), 1e-12)
  # the components of 8 MB of wide data: the block, and the 131,072 x 12
  # subspace with the copies that R's own qr() and products make of it, not
  # yet collected (the panels made that 347 MB more)
  components_peak <- peak_of(function(A, y) prcompBlocks(rbind(A, A + 1), k = 2, max_passes = 3)$sdev,
                             function(A, y) prcomp(rbind(A, A + 1))$sdev[1:2], 1e-8)
  expect_true(cov_peak$agrees)
  expect_true(components_peak$agrees)
  if (resident_memory_is_ours()) {
    expect_lt(cov_peak$peak, 40)
    expect_lt(components_peak$peak, 250)
  }
})
