#!/bin/sh
# Benchmarks trelmora against base R with each BLAS found: the BLAS that R
# uses by default, and Debian's reference BLAS/LAPACK and OpenBLAS (one
# thread) where they are installed.  R takes its BLAS from the library path,
# so each run sets R_LD_LIBRARY_PATH to the folder of the one it wants.
# With "blocks" (or "passes", "regression", "read-once") as second argument
# it runs bench/blocks.R (or bench/passes.R, bench/regression.R,
# bench/read-once.R) instead, against OpenBLAS; with "covariance" or "components",
# bench/covariance.R or bench/components.R against the peers
# (bench/peers.sh installs them into a library of their own); with
# "fragmented", the wide shapes while another process keeps memory
# fragmented.
# The scripts that fork are source()d: read whole before they run, since a
# forked child that exits through exit() can move the shared offset of a
# script that Rscript is still reading.
set -eu
cd "$(dirname "$0")/.."
LIB=${1:-.rlib}
export R_LIBS="$LIB:$LIB-runtime" OPENBLAS_NUM_THREADS=1
R_HOME=$(R RHOME)
multiarch=/usr/lib/x86_64-linux-gnu
# OpenBLAS is the fast BLAS to beat; bring it where apt-get can.
. dev/lib/debian-packages.sh
[ -e "$multiarch/openblas-pthread/libblas.so.3" ] || need_debian_packages libopenblas0-pthread || true
if [ "${2:-}" = covariance ] || [ "${2:-}" = components ]; then
    peers=$(sh bench/peers.sh)
    export R_LD_LIBRARY_PATH="$multiarch/openblas-pthread:$R_HOME/lib:$multiarch" R_LIBS="$LIB:$LIB-runtime:$peers"
    exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE Rscript --vanilla -e "source('bench/$2.R')"
fi
if [ "${2:-}" = blocks ] || [ "${2:-}" = passes ] || [ "${2:-}" = regression ] || [ "${2:-}" = read-once ]; then
    if [ -e "$multiarch/openblas-pthread/libblas.so.3" ]; then
        export R_LD_LIBRARY_PATH="$multiarch/openblas-pthread:$R_HOME/lib:$multiarch"
    fi
    # the blocks' peers run OpenBLAS on all threads; the passes measure the
    # engine alone, and OpenBLAS's idle threads would spin beside its workers
    [ "$2" = blocks ] && unset OPENBLAS_NUM_THREADS
    # future.mirai's plan among the socket rows where make future-current
    # has installed it
    [ -d "$LIB-future/future.mirai" ] && R_LIBS="$LIB:$LIB-future:$LIB-runtime"
    # the regressions' peers, and data.table's reader, from their own library
    if [ "$2" = regression ] || [ "$2" = read-once ]; then R_LIBS="$R_LIBS:$(sh bench/peers.sh)"; fi
    exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE Rscript --vanilla -e "source('bench/$2.R')"
fi
# The wide shapes while another process holds memory fragmented into 4 KiB
# pieces: huge pages then need compaction, which may stall.
if [ "${2:-}" = fragmented ]; then
    cc -O2 -o "${TMPDIR:-/tmp}/trelmora-fragment" bench/fragment.c
    "${TMPDIR:-/tmp}/trelmora-fragment" "${FRAGMENT_GB:-16}" &
    fragmenter=$!
    trap 'kill $fragmenter 2>/dev/null' EXIT
    sleep 20
    grep -E "^(MemFree|MemAvailable)" /proc/meminfo
    BENCH_MODE=wide
fi
ran=no
# OpenBLAS runs with the kernels it picks for this CPU: this machine may set
# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE (older OpenBLAS builds misbehave on
# some CPUs), which users' machines do not, so they are unset for the
# benchmark's R alone; bench.R prints the kernels chosen.
run() {
    echo "== $1"
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE R_LD_LIBRARY_PATH="$2:$R_HOME/lib:$multiarch" \
        Rscript --vanilla bench/bench.R "$1" bench ${BENCH_MODE:-${QUICK:-}}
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
