# Sourced by the scripts that build with -Wall -Wextra -pedantic.
#   own_warnings LOG   prints the warnings and errors that LOG places in this
#                      package's own files: ours are compiled by relative
#                      paths and every dependency's headers found by absolute
#                      ones, so a diagnostic's own location tells whose it is
#   WARNING_FLAGS      the flags themselves
WARNING_FLAGS="-Wall -Wextra -pedantic"

own_warnings() {
    grep -E '^[^/ ][^: ]*:[0-9]+:[0-9]+: (warning|error)' "$1" || true
}
