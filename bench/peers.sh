#!/bin/sh
# Installs the peers that the benchmarks run beside trelmora (never its
# dependencies) into a library of their own, .rlib-bench, and prints its
# path last: coop, Rfast and bigstatsr for the covariance, from CRAN, with
# what Debian has of their own dependencies from apt-get where we are root;
# RSpectra for the principal components; speedglm, parglm and biglm for
# the regressions; data.table, whose fread() reads the CSV files of
# bench/read-once.R.
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
LIB=$(pwd)/.rlib-bench
PEERS="coop Rfast bigstatsr RSpectra speedglm parglm biglm data.table"
mkdir -p "$LIB"
if [ "$(id -u)" = 0 ]; then
    need_debian_packages r-cran-rcppparallel r-cran-ggplot2 r-cran-cowplot r-cran-foreach \
        r-cran-rspectra r-cran-doparallel >&2 || true
fi
R_LIBS="$LIB" Rscript -e '
    args <- commandArgs(TRUE)
    want <- args[-1]
    missing <- want[!vapply(want, requireNamespace, NA, quietly = TRUE)]
    if (length(missing)) install.packages(missing, lib = args[1], type = "source", Ncpus = 4, quiet = TRUE)
    still <- want[!vapply(want, requireNamespace, NA, quietly = TRUE)]
    if (length(still)) stop("could not install ", paste(still, collapse = ", "), call. = FALSE)' \
    "$LIB" $PEERS >&2
echo "$LIB"
