# Builds the boundary probe (tests/testthat/probe) against the installed
# package's headers, once per test run. NULL when it cannot be built.
boundary_probe <- local({
  built <- NULL
  function() {
    if (!is.null(built)) return(built)
    src <- test_path("probe", "boundary_probe.cpp")
    dir <- tempfile("probe")
    dir.create(dir)
    file.copy(src, dir)
    includes <- vapply(c("Rcpp", "RcppEigen", "trelmora"),
                       function(p) system.file("include", package = p), "")
    old <- setwd(dir)
    on.exit(setwd(old))
    status <- system2(file.path(R.home("bin"), "R"),
                      c("CMD", "SHLIB", "-o", "boundary_probe.so", "boundary_probe.cpp"),
                      env = paste0("PKG_CPPFLAGS='", paste0("-I", includes, collapse = " "), "'"),
                      stdout = FALSE, stderr = FALSE)
    lib <- file.path(dir, paste0("boundary_probe", .Platform$dynlib.ext))
    if (status != 0 || !file.exists(lib)) return(NULL)
    dll <- dyn.load(lib)
    built <<- function(name, ...) .Call(getNativeSymbolInfo(name, dll), ...)
    built
  }
})

skip_without_probe <- function() {
  probe <- boundary_probe()
  if (is.null(probe)) skip("the boundary probe could not be compiled")
  probe
}
