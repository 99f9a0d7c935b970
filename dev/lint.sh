#!/bin/sh
# Checks the layout of the sources without changing any file: C and C++
# against .clang-format, R against .lintr, and every tracked text file
# against the basics of .editorconfig (no trailing blanks, a final newline,
# no tabs outside makefiles).
set -eu
cd "$(dirname "$0")/.."
. dev/lib/debian-packages.sh
need_debian_packages clang-format r-cran-lintr
status=0

cxx_files=$(git ls-files '*.cpp' '*.h' '*.c')
clang-format --dry-run --Werror $cxx_files || status=1

Rscript --vanilla -e '
  lints <- do.call(c, lapply(commandArgs(TRUE), lintr::lint_dir))
  if (length(lints) > 0) { print(lints); quit(status = 1) }' R tests dev bench || status=1

for file in $(git ls-files | grep -v '\.png$'); do
    [ -f "$file" ] || continue
    if grep -n '[[:blank:]]$' "$file" >/dev/null; then
        echo "$file: trailing blanks on line(s) $(grep -n '[[:blank:]]$' "$file" | cut -d: -f1 | tr '\n' ' ')"
        status=1
    fi
    if [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ]; then
        echo "$file: no newline at the end"
        status=1
    fi
    case "$file" in
        Makefile|*/Makevars*) ;;
        *) if grep -n "$(printf '\t')" "$file" >/dev/null; then echo "$file: tabs"; status=1; fi ;;
    esac
done
[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
