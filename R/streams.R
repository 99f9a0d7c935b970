# Random numbers for readers: one L'Ecuyer-CMRG stream per block, made from
# the session's generator, so that readers that draw give the same blocks
# whatever the plan.

# The session's generator as it is: its kinds and its seed, if any.
save_generator <- function() {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  list(kind = RNGkind(), seed = if (had) get(".Random.seed", envir = globalenv()))
}

# Puts a saved generator back.  The kinds are set with the sample kind the
# saved state had, so that an old sampler's warning is not given again.
restore_generator <- function(saved) {
  suppressWarnings(RNGkind(saved$kind[1], saved$kind[2], saved$kind[3]))
  if (is.null(saved$seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", saved$seed, envir = globalenv())
  }
}

# One stream per block; the session's generator moves on by one draw.
block_seeds <- function(count) {
  start <- sample.int(.Machine$integer.max, 1L)
  saved <- save_generator()
  on.exit(restore_generator(saved))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(start)
  seed <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", count)
  for (i in seq_len(count)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# Calls `reader` with the block's own stream as the generator, and puts the
# generator back after.
with_stream <- function(seed, reader) {
  saved <- save_generator()
  on.exit(restore_generator(saved))
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", seed, envir = globalenv())
  reader()
}
