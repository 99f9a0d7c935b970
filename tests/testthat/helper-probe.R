# Builds the boundary probe (tests/testthat/probe) against the installed
# package's headers, once per test run: the runner's child processes share
# the folder that TRELMORA_PROBE_DIR names, so the first one builds it.  A
# probe that cannot be built is an error carrying the compiler's output,
# never a skip: the tests that need it must fail.
probe_library <- local({
  built <- NULL
  failure <- NULL
  function() {
    if (!is.null(failure)) stop(failure, call. = FALSE)
    if (!is.null(built)) return(built)
    src <- test_path("probe", "boundary_probe.cpp")
    lib <- paste0("boundary_probe", .Platform$dynlib.ext)
    dir <- Sys.getenv("TRELMORA_PROBE_DIR", tempfile("probe"))
    if (file.exists(file.path(dir, lib))) return(built <<- file.path(dir, lib))
    dir.create(dir, showWarnings = FALSE)
    file.copy(src, dir)
    includes <- vapply(c("Rcpp", "RcppEigen", "trelmora"),
                       function(p) system.file("include", package = p), "")
    old <- setwd(dir)
    on.exit(setwd(old))
    output <- suppressWarnings(system2(
      file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", lib, "boundary_probe.cpp"),
      env = paste0("PKG_CPPFLAGS='", paste0("-I", includes, collapse = " "), "'"),
      stdout = TRUE, stderr = TRUE))
    status <- attr(output, "status")
    if (!is.null(status) || !file.exists(lib)) {
      failure <<- paste0("the boundary probe could not be compiled:\n",
                         paste(output, collapse = "\n"))
      stop(failure, call. = FALSE)
    }
    built <<- file.path(dir, lib)
    built
  }
})

# A function that calls the probe's routines by name.
load_probe <- function(path) {
  dll <- dyn.load(path)
  function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)
}

boundary_probe <- local({
  loaded <- NULL
  function() {
    if (is.null(loaded)) loaded <<- load_probe(probe_library())
    loaded
  }
})

# The builds of the numeric cores that this CPU can run: 0 (baseline) always,
# 1 (AVX2+FMA) where the library has it and the CPU reports both.
runnable_builds <- function(probe) {
  wide <- probe("probe_has_cores", 1L) && probe("probe_cpu_has_avx2_fma")
  c(baseline = 0L, "avx2+fma" = if (wide) 1L)
}
