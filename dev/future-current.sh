#!/bin/sh
# make future-current: the blocks, covariance, two-source and components
# tests with today's future, progressr and future.batchtools from CRAN (the
# default set-up keeps Debian's where DESCRIPTION allows it: progressr 0.13),
# and future.mirai's
# mirai_multisession among the plans.  The CRAN packages go into a library of
# their own (.rlib-future), reinstalled when CRAN's versions change.
# Needs the package installed in LIB and the CRAN mirror in your R options.
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
LIB=$(cd "${1:-.rlib}" && pwd)
FLIB=$(pwd)/.rlib-future
mkdir -p "$FLIB"
R_LIBS="$FLIB" Rscript -e '
    lib <- commandArgs(TRUE)[1]
    want <- c("future", "future.mirai", "progressr", "future.batchtools")
    # the stack and the packages of it whose new releases it needs; the rest
    # (such as fs, which would want libuv to build) stay Debian'"'"'s
    needed <- c(want, "mirai", "nanonext", "parallelly", "globals", "listenv", "digest", "batchtools")
    available <- available.packages(filters = list())
    current <- paste(needed, available[needed, "Version"], collapse = " ")
    stamp <- file.path(lib, ".stamp")
    if (!file.exists(stamp) || !identical(readLines(stamp), current)) {
        install.packages(needed, lib = lib, Ncpus = 4, quiet = TRUE)
        missing <- setdiff(want, rownames(installed.packages(lib)))
        if (length(missing)) stop("could not install ", paste(missing, collapse = ", "), call. = FALSE)
        writeLines(current, stamp)
    }
    for (p in want) cat(sprintf("future-current: %s %s\n", p, packageVersion(p, lib.loc = lib)))' "$FLIB"
TRELMORA_TEST_MIRAI=true R_LIBS="$FLIB:$LIB:$(runtime_library)" \
    Rscript dev/run-tests.R --fail-on-skip 'blocks|covariance|two-sources|prcomp|regression'
