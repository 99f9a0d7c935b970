#!/bin/sh
# Benchmarks trelmora against base R with each BLAS found: the BLAS that R
# uses by default, and Debian's reference BLAS/LAPACK and OpenBLAS (one
# thread) where they are installed.  R takes its BLAS from the library path,
# so each run sets R_LD_LIBRARY_PATH to the folder of the one it wants.
set -eu
cd "$(dirname "$0")/.."
LIB=${1:-.rlib}
export R_LIBS="$LIB" OPENBLAS_NUM_THREADS=1
R_HOME=$(R RHOME)
multiarch=/usr/lib/x86_64-linux-gnu
ran=no
run() {
    echo "== $1"
    R_LD_LIBRARY_PATH="$2:$R_HOME/lib:$multiarch" Rscript --vanilla bench/bench.R "$1" bench ${QUICK:-}
    ran=yes
}
if [ -e "$multiarch/blas/libblas.so.3" ] && [ -e "$multiarch/lapack/liblapack.so.3" ]; then
    run reference "$multiarch/blas:$multiarch/lapack"
fi
if [ -e "$multiarch/openblas-pthread/libblas.so.3" ]; then
    run openblas-1-thread "$multiarch/openblas-pthread"
fi
if [ "$ran" = no ]; then
    echo "== default"
    Rscript --vanilla bench/bench.R default bench ${QUICK:-}
fi
