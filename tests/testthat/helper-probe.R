# Builds the boundary probe (tests/testthat/probe) against the installed
# package's headers, once per test run: the runner's child processes share
# the folder that TRELMORA_PROBE_DIR names, so the first one builds it (in
# a folder of its own, then moved there whole: children run side by side).
# A probe that cannot be built is an error carrying the compiler's output,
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
    work <- tempfile("probe-build")
    dir.create(work)
    file.copy(src, work)
    includes <- vapply(c("Rcpp", "RcppEigen", "trelmora"),
                       function(p) system.file("include", package = p), "")
    old <- setwd(work)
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
    if (!file.rename(lib, file.path(dir, lib)) && !file.exists(file.path(dir, lib))) {
      stop("the boundary probe could not be moved into ", dir, call. = FALSE)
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

# The builds of the numeric cores, by the number the library knows them by.
core_builds <- c(baseline = 0L, "avx2+fma" = 1L, avx512 = 2L)

# Whether this library has build `name` and this CPU can run it.
cpu_runs_build <- function(probe, name) {
  probe("probe_has_cores", core_builds[[name]]) && switch(name,
    baseline = TRUE,
    "avx2+fma" = probe("probe_cpu_has_avx2_fma"),
    avx512 = probe("probe_cpu_has_avx512"))
}

# The builds that this library has and this CPU can run.
runnable_builds <- function(probe) {
  core_builds[vapply(names(core_builds), cpu_runs_build, NA, probe = probe)]
}

# The AVX-512 build's run-time tests cannot run where the CPU lacks AVX-512,
# nor where it was not built (Eigen older than 3.4): the one skip that the
# runner's --fail-on-skip allows, known by this prefix.  Every other build
# that the library has must run.
avx512_skip_prefix <- "AVX-512 build:"

skip_unless_runs_build <- function(probe, name) {
  if (cpu_runs_build(probe, name)) return(invisible())
  if (name == "avx512") {
    why <- if (probe("probe_has_cores", 2L)) "this CPU lacks AVX-512 F, DQ or VL" else
      "not in this library (built with Eigen older than 3.4)"
    skip(paste(avx512_skip_prefix, why))
  }
  skip(sprintf("the %s build cannot run here", name))
}
