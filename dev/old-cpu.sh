#!/bin/sh
# Runs the package on an emulated CPU without AVX (qemu-user, -cpu Nehalem)
# and natively: a short check of both functions on each, then the test suite
# under emulation (but for the files named below).  Needs the package
# installed in LIB.
set -eu
cd "$(dirname "$0")/.."
LIB=${1:-.rlib}
. dev/lib/debian-packages.sh
command -v qemu-x86_64 >/dev/null 2>&1 || need_debian_packages qemu-user
case "$(uname -m)" in
    x86_64) ;;
    *) echo "old-cpu: x86-64 only"; exit 0 ;;
esac
R_HOME=$(R RHOME)
export R_HOME R_LIBS="$LIB:$(runtime_library)"
# The emulated R gets the reference BLAS whatever BLAS the system has chosen:
# OpenBLAS picks its kernels from the host's CPU (or OPENBLAS_CORETYPE) and
# may pick AVX2 ones, which crash on the emulated CPU.
multiarch=/usr/lib/x86_64-linux-gnu
qemu="qemu-x86_64 -cpu Nehalem"
if [ -e "$multiarch/blas/libblas.so.3" ]; then
    qemu="$qemu -E LD_LIBRARY_PATH=$multiarch/blas:$multiarch/lapack:$R_HOME/lib"
fi
emulated() { $qemu "$R_HOME/bin/exec/R" --vanilla --quiet --no-echo "$@"; }

# Which build the native CPU should get is the dispatch test's business.
echo "old-cpu: natively"
Rscript --vanilla dev/lib/cores-check.R any
echo "old-cpu: emulated Nehalem (no AVX)"
emulated -f dev/lib/cores-check.R --args baseline

# The suite, each file in an emulated R.  Loading rlang (through testthat)
# makes R crash at exit under qemu-user, with or without this package, so a
# file that wrote its whole results is judged by them.  The tests of the
# AVX2+FMA build skip here: it cannot run on this CPU.  Left out: the plans'
# tests (the engine, a call's store, where a pass runs) and the models'
# (test-regression.R): R on futures, whose socket workers would run natively
# anyway (on another build of the cores, whose last bits differ); and the
# models' accuracy beside lm() and glm() (test-model-accuracy.R), R's own
# fits for the most part, whose kernels the step's, the methods' and the
# sweep's files run here on every path.
echo "old-cpu: the test suite under emulation, but for the plans' tests, test-regression.R and test-model-accuracy.R"
Rscript --vanilla dev/run-tests.R --exit-crash-ok --timeout=3600 \
    --r="$qemu $R_HOME/bin/exec/R" --exclude='^test-(blocks|regression|store-plans|placement|model-accuracy)[.]R$'
