#!/bin/sh
# Compiles every object of the library with another compiler, exactly as an
# install would (the Makevars that configure, or configure.win, writes, run
# through R's own Makeconf), with -Wall -Wextra -pedantic, against R's,
# Rcpp's and RcppEigen's headers.  Usage:
#   dev/compile-check.sh gcc|clang|mingw|aarch64 [option=value ...]
# Fails on any error, and on any warning located in this package's own files.
# Our files are passed by relative paths and every dependency's headers by
# absolute ones, so a diagnostic's own location tells whose it is; a warning
# inside Eigen that our code instantiates is Eigen's and is only counted.
# Options after the target: libs=DIR (a library whose Rcpp and RcppEigen
# come first), flags="..." (instead of -O2), objects="x.o ..." (instead of
# all; "wide" for the wide objects that configure chose), initialiser=yes
# (adds a real static initialiser to the wide cores, which the build must
# then refuse), wide="..." (the wide objects' own flags instead of -O2
# -fno-sanitize=all), jobs=N (make's jobs, 4 by default).
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
. dev/lib/own-warnings.sh
target=$1
shift
libs="" flags="-O2" objects="" initialiser=no wide="" jobs=4
for arg in "$@"; do
    case "$arg" in
        libs=*) libs=${arg#libs=} ;;
        flags=*) flags=${arg#flags=} ;;
        objects=*) objects=${arg#objects=} ;;
        initialiser=*) initialiser=${arg#initialiser=} ;;
        wide=*) wide=${arg#wide=} ;;
        jobs=*) jobs=${arg#jobs=} ;;
        *) echo "compile-check: unknown argument $arg" >&2; exit 2 ;;
    esac
done
configure=configure makevars=Makevars pic=-fpic nm=nm
case "$target" in
    gcc) compiler=g++ ;;
    clang) need_debian_packages clang; compiler=clang++ ;;
    mingw) need_debian_packages g++-mingw-w64-x86-64-posix; compiler=x86_64-w64-mingw32-g++-posix
           nm=x86_64-w64-mingw32-nm configure=configure.win makevars=Makevars.win pic= ;;
    aarch64) need_debian_packages g++-aarch64-linux-gnu; compiler=aarch64-linux-gnu-g++
             nm=aarch64-linux-gnu-nm ;;
    *) echo "compile-check: unknown target $target" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build's own check of the wide object reads symbols with "nm": the
# target's.
mkdir "$work/bin"
ln -s "$(command -v "$nm")" "$work/bin/nm"
PATH="$work/bin:$PATH"
git ls-files -z --cached --others --exclude-standard | xargs -0 tar cf - | tar xf - -C "$work"
if [ "$initialiser" = yes ]; then
    for source in numeric_cores_avx2.cpp numeric_cores_avx512.cpp; do
        printf '#include <cstdlib>\nnamespace { const int initialised = std::rand(); }\n' \
            >> "$work/src/$source"
    done
fi
set -- $(R_LIBS="$libs" Rscript --vanilla -e 'for (p in c("Rcpp", "RcppEigen")) cat(system.file("include", package = p), "")
                                                  cat(format(packageVersion("RcppEigen")))')
rcpp=$1 rcppeigen=$2 rcppeigen_version=$3
std=$(R CMD config CXX | sed -n 's/.*\(-std=[^ ]*\).*/\1/p')

# configure reads the compiler from R's configuration, which honours a user
# Makevars.
printf 'CXX = %s %s\nCXXFLAGS = -O2\n' "$compiler" "$std" > "$work/compiler.mk"
(cd "$work" && R_LIBS="$libs" R_MAKEVARS_USER="$work/compiler.mk" sh "./$configure")
[ "$objects" = wide ] && objects='$(WIDE_OBJECTS)'
printf 'objects: %s\n' "${objects:-\$(OBJECTS)}" > "$work/objects.mk"
log="$work/compile.log"
status=0
R_HOME=$(R RHOME)
R_SHARE_DIR=$(Rscript --vanilla -e 'cat(R.home("share"))')
R_INCLUDE_DIR=$(Rscript --vanilla -e 'cat(R.home("include"))')
export R_HOME R_SHARE_DIR R_INCLUDE_DIR
make -j"$jobs" -C "$work/src" -f "$makevars" -f "$(R RHOME)/etc/Makeconf" -f ../objects.mk objects \
    CXX="$compiler $std" CXXFLAGS="$flags $WARNING_FLAGS" CXXPICFLAGS="$pic" \
    CLINK_CPPFLAGS="-I$rcpp -I$rcppeigen" ${wide:+WIDE_CXXFLAGS="$wide"} >"$log" 2>&1 || status=$?
ours=$(own_warnings "$log")
theirs=$(grep -cE '^/[^: ]*:[0-9]+:[0-9]+: warning' "$log" || true)
built=$(ls "$work"/src/*.o 2>/dev/null | wc -l)
echo "compile-check $target ($($compiler -dumpmachine)), RcppEigen $rcppeigen_version, $flags: $built objects; $theirs warnings inside dependencies' headers"
if [ "$status" -ne 0 ] || [ -n "$ours" ]; then
    cat "$log"
    echo "compile-check $target: failed${ours:+; in our files:}" >&2
    [ -z "$ours" ] || echo "$ours" >&2
    exit 1
fi
