#!/bin/sh
# Installs the current releases of Rcpp and RcppEigen from their source
# packages into a library of their own (.rlib-current/deps, rebuilt only when
# the tarballs change) and prints that library's path last.  The tarballs are
# looked for in $TRELMORA_DEPS, then in ../shared/deps beside this work tree,
# then beside the repository this one was cloned from.
set -eu
cd "$(dirname "$0")/.."
DEPS_LIB=$(pwd)/.rlib-current/deps

find_deps() {
    origin=$(git config --get remote.origin.url 2>/dev/null || true)
    for dir in "${TRELMORA_DEPS:-}" ../shared/deps ${origin:+"$origin/../shared/deps"}; do
        [ -n "$dir" ] || continue
        if ls "$dir"/Rcpp_*.tar.gz "$dir"/RcppEigen_*.tar.gz >/dev/null 2>&1; then
            (cd "$dir" && pwd)
            return 0
        fi
    done
    echo "current-deps: no Rcpp_*.tar.gz and RcppEigen_*.tar.gz found; set TRELMORA_DEPS to their folder" >&2
    return 1
}

dir=$(find_deps)
rcpp=$(ls "$dir"/Rcpp_*.tar.gz | tail -n 1)
rcppeigen=$(ls "$dir"/RcppEigen_*.tar.gz | tail -n 1)
stamp=$(cat "$rcpp" "$rcppeigen" | sha256sum | cut -d' ' -f1)-$(R --version | head -n 1 | tr ' ' _)
if [ ! -f "$DEPS_LIB/.stamp" ] || [ "$(cat "$DEPS_LIB/.stamp")" != "$stamp" ]; then
    echo "current-deps: installing $(basename "$rcpp") and $(basename "$rcppeigen") into $DEPS_LIB" >&2
    rm -rf "$DEPS_LIB"
    mkdir -p "$DEPS_LIB"
    for tarball in "$rcpp" "$rcppeigen"; do
        R_LIBS="$DEPS_LIB" MAKE="make -j4" R CMD INSTALL --library="$DEPS_LIB" "$tarball" \
            >"$DEPS_LIB/install.log" 2>&1 || { cat "$DEPS_LIB/install.log" >&2; exit 1; }
    done
    echo "$stamp" > "$DEPS_LIB/.stamp"
fi
echo "$DEPS_LIB"
