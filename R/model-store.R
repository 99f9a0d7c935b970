# What a model keeps of its blocks in the call's store, so that readers run
# once per call.  A fit of many passes (a glm, one per iteration) makes
# each block's model matrix, response, prior weights, offset and starts
# once, in the first pass that knows the factors' levels, and every later
# pass reads them back from the store instead of calling the reader and
# making the model frame again.  A reader's block whose first pass is run
# again, once the factors' levels are learnt from every block, is kept as
# its data frame's columns (see store_write_frame()).
#
# A block's design is two store files, in the subdirectories "X" (the
# model matrix, named by its columns) and "extras" (the response's columns
# and those of the weights, offset, mustart and etastart that the model
# has), and beside them a small file of what the response was (its class
# and levels), written first: the extras' file, renamed last, says the
# block is there.

#' @include store.R model-levels.R
NULL

# The call's store for a model's blocks, where the call's store may go
# (see call_store_parent()): for readers' data frames, and with `again`
# for the designs, whose state is "none" until a pass has written every
# block.
prepare_model_store <- function(blocks, again) {
  readers <- blocks$source$sides$x$kind == "functions"
  again <- again && !few_held_cells(blocks$source$sides$x)
  parent <- if (readers || again) call_store_parent()
  if (is.null(parent)) return(invisible())
  if (is.null(blocks$store_dir)) new_call_store(blocks, parent)
  if (readers) {
    dir <- file.path(blocks$store_dir, "frames")
    dir.create(dir)
    blocks$stores$x <- list(dir = dir, state = "frames")
  }
  if (again) {
    dir <- file.path(blocks$store_dir, "designs")
    for (part in c("", "X", "extras")) dir.create(file.path(dir, part))
    blocks$designs <- list(dir = dir, state = "none")
  }
  invisible()
}

# Whether the data is held here and so small that framing its blocks again
# each pass costs less than writing and reading their designs (measured
# about even at 1e4 x 20 and 1e5 x 2, the store 25% faster at 1e5 x 20).
few_held_cells <- function(side) {
  cells <- if (side$kind %in% c("held", "rows")) as.double(nrow(side$matrix)) * ncol(side$matrix) else
    if (side$kind == "list") sum(vapply(side$blocks, function(block) as.double(nrow(block)) * ncol(block), 0)) else
      Inf
  cells <= 2^18
}

# Where a pass that learns the factors' levels keeps readers' blocks.
frames_to_write <- function(blocks) if (identical(blocks$stores$x$state, "frames")) blocks$stores$x$dir

# A reader's block whose pass is to run again (it has factors, whose levels
# the pass learns) kept in the call's store, of the model's columns, so that
# its reader is not called again; a block the store cannot keep as it is
# is read again.
keep_frame <- function(dir, view, recipe) {
  if (is.null(dir) || !isTRUE(view$read)) return(invisible())
  rows <- frame_rows(view, recipe$columns)
  # where it cannot be written, the reader runs again
  if (frame_storable(rows)) tryCatch(store_write_frame(dir, view$index, rows), error = function(e) NULL)
  invisible()
}

design_meta_file <- function(dir, index) sub("[.]bin$", ".response.rds", store_file(dir, index))

# The response as the store keeps it: its values as a double matrix, and a
# template of no rows with its class, levels and columns; NULL for one of
# another kind, whose block is then not kept.
response_payload <- function(y) {
  if (is.factor(y)) return(list(values = matrix(as.double(unclass(y))), template = y[0]))
  if (!(is.double(y) || is.integer(y) || is.logical(y))) return(NULL)
  if (is.matrix(y)) {
    if (!all(names(attributes(y)) %in% c("dim", "dimnames"))) return(NULL)
    values <- y
    storage.mode(values) <- "double"
    return(list(values = unname(values), template = y[0, , drop = FALSE]))
  }
  if (!is.null(attributes(y)) && !identical(names(attributes(y)), "names")) return(NULL)
  list(values = matrix(as.double(y)), template = unname(y[0]))
}

response_from <- function(values, template) {
  if (is.factor(template)) return(structure(as.integer(values), levels = levels(template), class = class(template)))
  if (is.matrix(template)) {
    storage.mode(values) <- storage.mode(template)
    dimnames(values) <- dimnames(template)
    return(values)
  }
  values <- as.vector(values)
  storage.mode(values) <- storage.mode(template)
  values
}

design_extras <- c("(weights)", "(offset)", "(mustart)", "(etastart)")

# Writes block `index`'s design into the designs' store `dir`; FALSE for a
# design the store does not keep, or one it could not write (a full disk):
# the passes then make their designs as before.
keep_design <- function(dir, index, design) {
  tryCatch(write_design(dir, index, design), error = function(e) FALSE)
}

write_design <- function(dir, index, design) {
  response <- response_payload(design$y)
  extras <- list(design$weights, design$offset, design$mustart, design$etastart)
  if (is.null(response) || !all(vapply(extras, function(e) is.null(e) || (is.numeric(e) && is.null(dim(e))), NA))) {
    return(FALSE)
  }
  given <- !vapply(extras, is.null, NA)
  values <- do.call(cbind, c(list(response$values), lapply(extras[given], as.double)))
  colnames(values) <- c(paste0("(response)", seq_len(ncol(response$values))), design_extras[given])
  write_design_matrix(file.path(dir, "X"), index, design)
  write_renamed_rds(list(template = response$template, extras = colnames(values)),
                    design_meta_file(file.path(dir, "extras"), index))
  store_write(file.path(dir, "extras"), index, values)
  TRUE
}

# A design's model matrix written as read_design() reads it back: from
# the columns where columns_design() left it there (a reader's block, whose
# columns all start at its first row; with a column of ones for the
# intercept), none copied into a matrix first.
write_design_matrix <- function(dir, index, design) {
  if (!is.null(design$X)) return(store_write(dir, index, design$X))
  parts <- design$columns
  stopifnot(all(parts[[2]] == 0))
  columns <- c(if (parts[[4]]) list(rep.int(1, parts[[3]])), parts[[1]])
  names(columns) <- design$about$names
  store_write(dir, index, columns, count = parts[[3]])
}

# Block `index`'s design from the store, with the model's `columns`,
# `assign`, `contrasts` and `terms` (`about`), as block_design() made it.
read_design <- function(dir, index, about) {
  X <- store_read(file.path(dir, "X"), index, NA, length(about$columns), about$columns)
  known <- read_block_rds(design_meta_file(file.path(dir, "extras"), index), index)
  values <- store_read(file.path(dir, "extras"), index, nrow(X), length(known$extras), known$extras)
  attr(X, "assign") <- about$assign
  attr(X, "contrasts") <- about$contrasts
  response <- startsWith(known$extras, "(response)")
  extra <- function(name) if (name %in% known$extras) values[, name]
  list(X = X, y = response_from(values[, response, drop = FALSE], known$template),
       weights = extra("(weights)"), offset = extra("(offset)"), terms = about$terms,
       mustart = extra("(mustart)"), etastart = extra("(etastart)"))
}

# The designs' store to write in a pass, if one is to be written.
designs_to_write <- function(blocks) if (identical(blocks$designs$state, "none")) blocks$designs$dir

# After a pass that wrote the designs: where every block's is there, later
# passes read them (each block's rows known, from the pass's sums);
# otherwise the store is given up, and passes make their designs as before.
designs_written <- function(blocks, sums) {
  if (!identical(blocks$designs$state, "none")) return(invisible())
  if (!isTRUE(sums$designs_kept)) {
    unlink(blocks$designs$dir, recursive = TRUE)
    blocks$designs$state <- "off"
    return(invisible())
  }
  blocks$designs$state <- "stored"
  # what a pass has cost was what it cost to make the designs
  blocks$costs <- list()
  blocks$stores$x <- list(dir = blocks$designs$dir, state = "stored", form = "design", rows = sums$block_rows,
                          about = list(columns = sums$columns, assign = sums$assign, contrasts = sums$contrasts,
                                       terms = sums$terms))
  invisible()
}
