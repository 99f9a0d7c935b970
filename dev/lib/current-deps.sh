#!/bin/sh
# Installs today's releases of Rcpp and RcppEigen, at the versions pinned
# below, from their source packages into a library of their own (rebuilt
# only when the tarballs change) and prints that library's path last.  The
# tarballs are looked for in $TRELMORA_DEPS, then in ../shared/deps beside
# this work tree, then beside the repository this one was cloned from;
# where none of these has them they are downloaded from the CRAN mirror in
# your R options (download.packages(), or CRAN's archive once a newer
# release is out).  --from-cran downloads them whatever is found, into
# .rlib-current/cran (make current-download checks that path).
set -eu
cd "$(dirname "$0")/../.."
RCPP_VERSION=1.1.2
RCPPEIGEN_VERSION=0.3.4.0.2
wanted="Rcpp_$RCPP_VERSION.tar.gz RcppEigen_$RCPPEIGEN_VERSION.tar.gz"

from_cran=no
[ "${1:-}" = --from-cran ] && from_cran=yes
DEPS_LIB=$(pwd)/.rlib-current/deps
[ "$from_cran" = yes ] && DEPS_LIB=$(pwd)/.rlib-current/cran

find_deps() {
    origin=$(git config --get remote.origin.url 2>/dev/null || true)
    for dir in "${TRELMORA_DEPS:-}" ../shared/deps ${origin:+"$origin/../shared/deps"}; do
        [ -n "$dir" ] || continue
        found=yes
        for tarball in $wanted; do [ -f "$dir/$tarball" ] || found=no; done
        if [ "$found" = yes ]; then
            (cd "$dir" && pwd)
            return 0
        fi
    done
    return 1
}

download_deps() {
    dir=$(pwd)/.rlib-current/downloads
    mkdir -p "$dir"
    Rscript -e '
        args <- commandArgs(TRUE)
        dir <- args[1]
        repos <- getOption("repos")
        if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
            stop("no CRAN mirror is configured: set options(repos = c(CRAN = \"<mirror URL>\")) ",
                 "or TRELMORA_DEPS to a folder holding ", paste(args[-1], collapse = " and "), call. = FALSE)
        for (tarball in args[-1]) {
            if (file.exists(file.path(dir, tarball))) next
            package <- sub("_.*", "", tarball)
            got <- download.packages(package, dir, repos = repos, type = "source", quiet = TRUE)
            if (basename(got[1, 2]) != tarball) {
                # a newer release is current: the pinned one is in the archive
                unlink(got[1, 2])
                url <- paste0(contrib.url(repos, "source")[1], "/Archive/", package, "/", tarball)
                download.file(url, file.path(dir, tarball), mode = "wb", quiet = TRUE)
            }
            if (!file.exists(file.path(dir, tarball))) stop("could not download ", tarball, call. = FALSE)
        }' "$dir" $wanted >&2
    echo "$dir"
}

if [ "$from_cran" = yes ] || ! dir=$(find_deps); then
    echo "current-deps: downloading $wanted from CRAN" >&2
    dir=$(download_deps)
fi
rcpp=$dir/Rcpp_$RCPP_VERSION.tar.gz
rcppeigen=$dir/RcppEigen_$RCPPEIGEN_VERSION.tar.gz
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
