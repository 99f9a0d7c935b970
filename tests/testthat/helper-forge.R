# Calls each of `functions` (both kernels' by default) on a double matrix
# whose "dim" has been rewritten in its serialized bytes, as readRDS() of
# someone else's file can give, and returns what each call ended in.  Run in
# a child R process: trusting such a dim reads past the data.
call_with_forged_dims <- function(probe, all_dims,
                                  functions = list(crossprodRcpp, getEigenValuesRcpp)) {
  lapply(all_dims, function(dims) {
    bytes <- serialize(matrix(as.double(1:6), 2, 3), NULL, xdr = TRUE)
    original <- writeBin(c(2L, 3L), raw(), endian = "big")
    at <- which(vapply(seq_len(length(bytes) - 7), function(i) identical(bytes[i + 0:7], original), NA))
    stopifnot(length(at) == 1)
    bytes[at + 0:7] <- writeBin(as.integer(dims), raw(), endian = "big")
    forged <- unserialize(bytes)
    described <- function(e) list(class = class(e), message = conditionMessage(e))
    lapply(functions, function(f) tryCatch(f(forged), error = described))
  })
}
