#!/bin/sh
# Fails unless R CMD check's log reports neither an ERROR nor a WARNING.
set -eu
log=$1
status=$(grep '^Status:' "$log" || true)
echo "R CMD check: ${status:-no status line}"
case "$status" in
    *ERROR*|*WARNING*|"") exit 1 ;;
esac
