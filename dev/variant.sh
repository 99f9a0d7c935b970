#!/bin/sh
# Installs the package as one build variant into a library of its own
# (.rlib-NAME) and runs the whole test suite on it.  Usage:
#   dev/variant.sh NAME [deps=debian|current] [cxx=gcc|clang] [flags="..."] [sanitize=yes]
#                  [exclude=REGEX] [sweep=BUILDS] [warnings=yes]
# deps=current puts the current Rcpp and RcppEigen releases first on the
# library path (dev/lib/current-deps.sh); cxx=clang builds with Debian's
# clang++; flags replaces the C++ compiler flags; sanitize=yes builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and preloads their
# runtimes, since R itself is not instrumented; exclude leaves out the test
# files it matches; sweep (as "baseline") is the builds of the numeric cores
# that test-sweep.R sweeps, where the wide ones are objects another run
# sweeps (they are always built -O2 and uninstrumented); warnings=yes adds
# -Wall -Wextra -pedantic, and a warning in our own files fails the build (so
# that this build is also the compilers' check of its compiler and
# dependencies).  Any failure, skip or sanitizer report fails the run.
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
. dev/lib/own-warnings.sh
NAME=$1
shift
deps=debian cxx=gcc flags="-g -O2" sanitize=no exclude= sweep= warnings=no
for arg in "$@"; do
    case "$arg" in
        deps=*) deps=${arg#deps=} ;;
        cxx=*) cxx=${arg#cxx=} ;;
        flags=*) flags=${arg#flags=} ;;
        sanitize=*) sanitize=${arg#sanitize=} ;;
        exclude=*) exclude=${arg#exclude=} ;;
        sweep=*) sweep=${arg#sweep=} ;;
        warnings=*) warnings=${arg#warnings=} ;;
        *) echo "variant: unknown argument $arg" >&2; exit 2 ;;
    esac
done

LIB=$(pwd)/.rlib-$NAME
rm -rf "$LIB"
mkdir -p "$LIB"
libs=$LIB:$(runtime_library)
[ "$deps" = current ] && libs="$LIB:$(sh dev/lib/current-deps.sh):$(runtime_library)"

case "$cxx" in
    gcc) compiler=g++ ;;
    clang) need_debian_packages clang; compiler=clang++ ;;
    *) echo "variant: unknown compiler $cxx" >&2; exit 2 ;;
esac
if [ "$sanitize" = yes ]; then
    sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    flags="$flags $sanitizers"
fi
[ "$warnings" = yes ] && flags="$flags $WARNING_FLAGS"
{
    for std in CXX CXX11 CXX14 CXX17; do
        std_flag=$(R CMD config "$std" | sed -n 's/.*\(-std=[^ ]*\).*/\1/p')
        echo "$std = $compiler $std_flag"
        echo "${std}FLAGS = $flags"
    done
    echo "SHLIB_CXXLD = $compiler"
    [ "$sanitize" = yes ] && echo "LDFLAGS = $sanitizers"
} > "$LIB/Makevars"
export R_MAKEVARS_USER="$LIB/Makevars"

R_LIBS="$libs" MAKE="make -j4" R CMD INSTALL --preclean --no-test-load --library="$LIB" . \
    >"$LIB/install.log" 2>&1 || { cat "$LIB/install.log"; exit 1; }
grep -q -- "$compiler.* $flags" "$LIB/install.log" ||
    { cat "$LIB/install.log"; echo "variant: the compiler or flags were not applied" >&2; exit 1; }
grep "^configure:" "$LIB/install.log"
if [ "$warnings" = yes ]; then
    ours=$(own_warnings "$LIB/install.log")
    [ -z "$ours" ] || { echo "$ours" >&2; echo "variant $NAME: warnings in our files" >&2; exit 1; }
    echo "variant $NAME: no warning in our files ($compiler, $WARNING_FLAGS)"
fi

log="$LIB/test.log"
status=0
if [ -n "$sweep" ]; then
    TRELMORA_SWEEP_BUILDS=$sweep
    export TRELMORA_SWEEP_BUILDS
fi
if [ "$sanitize" = yes ]; then
    case "$cxx" in
        gcc) runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" ;;
        clang) runtimes=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so) ;;
    esac
    env LD_PRELOAD="$runtimes" \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:verify_asan_link_order=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        TRELMORA_SANITIZED=true R_LIBS="$libs" \
        Rscript dev/run-tests.R --fail-on-skip --exclude="$exclude" >"$log" 2>&1 || status=$?
else
    R_LIBS="$libs" Rscript dev/run-tests.R --fail-on-skip --exclude="$exclude" >"$log" 2>&1 || status=$?
fi
cat "$log"
if grep -q "AddressSanitizer\|runtime error:\|LeakSanitizer" "$log"; then
    echo "variant $NAME: sanitizer report above" >&2
    exit 1
fi
[ "$status" -eq 0 ] || { echo "variant $NAME: the suite did not pass whole" >&2; exit 1; }
