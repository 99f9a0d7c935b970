#!/bin/sh
# make bench-eigenvalues: bench/eigen-split.cpp compiled against the
# installed RcppEigen's Eigen once per build of the numeric cores (the
# flags configure gives them), each run on one core.
set -eu
cd "$(dirname "$0")/.."
LIB=${1:-.rlib}
eigen=$(R_LIBS="$LIB:$LIB-runtime" Rscript -e 'cat(system.file("include", package = "RcppEigen"))')
out=${TMPDIR:-/tmp}/trelmora-eigen-split
echo "Eigen from $eigen; one core of: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
for build in baseline "avx2+fma" avx512; do
    case $build in
        baseline) flags="" ;;
        "avx2+fma") flags="-mavx2 -mfma" ;;
        avx512) flags="-mavx512f -mavx512dq -mavx512vl -mavx2 -mfma" ;;
    esac
    if [ "$build" != baseline ] && ! grep -q "$(echo "$build" | sed 's/+.*//')" /proc/cpuinfo; then
        echo "== $build: this CPU cannot run it"
        continue
    fi
    # shellcheck disable=SC2086
    ${CXX:-g++} -O2 -DNDEBUG -w $flags -I"$eigen" bench/eigen-split.cpp -o "$out"
    echo "== $build"
    "$out"
done
rm -f "$out"
