#!/bin/sh
# bench/bigger-than-memory.R in an R whose address space is limited
# (LIMIT_GB, 2 by default): the data is 1.5 times that, from readers.  The
# call's store goes under TMPDIR (it needs 1.5 times the limit free).
set -eu
cd "$(dirname "$0")/.."
LIB=${1:-.rlib}
limit_gb=${LIMIT_GB:-2}
limit_kb=$((limit_gb * 1024 * 1024))
export R_LIBS="$LIB:$LIB-runtime" OPENBLAS_NUM_THREADS=1 LIMIT_BYTES=$((limit_kb * 1024))
ulimit -v "$limit_kb"
exec Rscript --vanilla bench/bigger-than-memory.R
