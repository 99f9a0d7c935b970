#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# its own library and runs the whole test suite under those runtimes.  R is
# not instrumented, so the runtimes are preloaded.  Any report fails the run.
set -eu
cd "$(dirname "$0")/.."
LIB=$(pwd)/.rlib-sanitize
mkdir -p "$LIB"
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cat > "$LIB/Makevars" <<MAKEVARS
CXXFLAGS = -g -O1 $flags
CXX11FLAGS = -g -O1 $flags
CXX14FLAGS = -g -O1 $flags
CXX17FLAGS = -g -O1 $flags
LDFLAGS = $flags
MAKEVARS
export R_MAKEVARS_USER="$LIB/Makevars"
R_LIBS="$LIB" MAKE="make -j4" R CMD INSTALL --preclean --no-test-load --library="$LIB" . \
    >"$LIB/install.log" 2>&1 || { cat "$LIB/install.log"; exit 1; }
grep -q -- "-fsanitize=address" "$LIB/install.log" || { echo "sanitize: flags not applied" >&2; exit 1; }

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
log="$LIB/test.log"
status=0
env LD_PRELOAD="$asan $ubsan" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:verify_asan_link_order=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TRELMORA_SANITIZED=true R_LIBS="$LIB" \
    Rscript tools/run-tests.R >"$log" 2>&1 || status=$?
cat "$log"
if grep -q "AddressSanitizer\|runtime error:\|LeakSanitizer" "$log"; then
    echo "sanitize: sanitizer report above" >&2
    exit 1
fi
exit "$status"
