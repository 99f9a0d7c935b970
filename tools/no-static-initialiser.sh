#!/bin/sh
# Fails, naming it, when the object file $1 has a static initialiser: a C++
# one (gcc and clang name it _GLOBAL__sub_I_..., __cxx_global_var_init
# before inlining) or a sanitizer's module constructor.
set -u
symbols=$(nm "$1") || { echo "cannot list the symbols of $1"; exit 1; }
found=$(echo "$symbols" | grep -E '_GLOBAL__(sub_)?I_|__cxx_global_var_init|module_ctor')
if [ -n "$found" ]; then
    echo "$1 has a static initialiser:"
    echo "$found"
    exit 1
fi
