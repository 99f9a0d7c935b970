# The factors' levels of a model: what each block's frame says of its
# factors, how two blocks' accounts merge, and the levels every block's
# model matrix is then made with, so that its columns are those of the
# stacked rows.

#' @include reductions.R
NULL

# A block's account of its model frame's factors, which lm() makes of the
# stacked rows: for each factor (and character column, which model.matrix()
# makes one) the levels its rows use, after na.action; whether its levels
# are fixed (the same whatever its rows: a factor column, cut() at given
# breaks, factor(k, levels = ...)), and then all of them in their order;
# otherwise the distinct rows of the columns it is made of, from which the
# session makes it anew for all blocks' rows at once (factor() sorts what
# it is given, interaction() crosses it).  `types` says what each column of
# the frame is, and in which block it was first seen.
frame_levels <- function(frame, data, recipe, index) {
  variables <- as.list(attr(attr(frame, "terms"), "variables"))[-1L]
  rows <- frame[["(row)"]]
  found <- list()
  types <- list()
  for (i in seq_along(variables)) {
    name <- names(frame)[i]
    column <- frame[[i]]
    if (nrow(frame) > 0) types[[name]] <- list(type = column_type(column), block = index)
    if (!is.factor(column) && !is.character(column)) next
    # a character response is no factor: the family says what it makes of it
    if (i == 1L && attr(attr(frame, "terms"), "response") == 1L && is.character(column)) next
    expression <- variables[[i]]
    entry <- list(type = if (is.factor(column)) "factor" else "character", expression = expression,
                  present = unique(as.character(column[!is.na(column)])), full = NULL, fixed = FALSE,
                  tuples = NULL)
    if (is.factor(column)) {
      entry$full <- levels(column)
      empty <- if (is.symbol(expression) && as.character(expression) %in% names(data)) column[0] else
        tryCatch(eval(expression, data[0, , drop = FALSE], environment(recipe$formula)), error = function(e) NULL)
      entry$fixed <- is.factor(empty) && identical(levels(empty), entry$full)
      if (!entry$fixed) {
        inputs <- intersect(all.vars(expression), names(data))
        entry$tuples <- unique(data[rows, inputs, drop = FALSE])
        rownames(entry$tuples) <- NULL
      }
    }
    found[[name]] <- entry
  }
  list(levels = found, types = types)
}

column_type <- function(column) {
  type <- if (is.factor(column)) "a factor" else if (is.character(column)) "character" else
    if (is.logical(column)) "logical" else if (is.numeric(column)) "numeric" else class(column)[1]
  if (is.matrix(column)) sprintf("%s matrix of %d columns", type, ncol(column)) else type
}

block_levels <- function(view, recipe) attr(block_frame(view, recipe), "account")

# Two accounts merged, `left` of the lower blocks: levels joined in their
# order of appearance, as rbind() joins a factor's, and the first column
# whose type differs from the block's before kept to be told.
merge_levels <- function(left, right) {
  merged <- left
  for (name in names(right$types)) {
    a <- left$types[[name]]
    b <- right$types[[name]]
    if (is.null(a)) {
      merged$types[[name]] <- b
    } else if (a$type != b$type && is.null(merged$conflict)) {
      merged$conflict <- list(name = name, first = a, other = b)
    }
  }
  if (is.null(merged$conflict)) merged$conflict <- right$conflict
  for (name in names(right$levels)) {
    a <- left$levels[[name]]
    b <- right$levels[[name]]
    merged$levels[[name]] <- if (is.null(a)) b else
      list(type = a$type, expression = a$expression, present = union(a$present, b$present),
           full = union(a$full, b$full), fixed = a$fixed && b$fixed,
           tuples = if (!is.null(a$tuples) || !is.null(b$tuples)) unique(rbind(a$tuples, b$tuples)))
  }
  merged
}

register_reduction("model_levels", leaf = function(x, y, params) block_levels(x, params$recipe),
                   combine = merge_levels)

# The levels every factor takes, from the merged accounts, as lm() gives
# them the stacked rows: a character column's sorted as factor() sorts
# them, fixed levels in their order, and the others made anew from every
# block's distinct rows; only those some row uses.
final_levels <- function(scan, recipe) {
  conflict <- scan$conflict
  if (!is.null(conflict)) {
    stop(block_error(conflict$other$block, sprintf("block %d: its column %s is %s, where block %d's is %s",
                                                   conflict$other$block, sQuote(conflict$name, FALSE),
                                                   conflict$other$type, conflict$first$block,
                                                   conflict$first$type)))
  }
  lapply(scan$levels, function(found) {
    if (found$type == "character") return(levels(factor(found$present)))
    if (found$fixed || is.null(found$tuples)) return(found$full[found$full %in% found$present])
    made <- eval(found$expression, found$tuples, environment(recipe$formula))
    used <- levels(droplevels(as.factor(made)))
    used[used %in% found$present]
  })
}

# Block 1's levels where the session holds it (NULL where that tells
# nothing yet), or a held data frame's whole levels where its frame keeps
# every row; the formula's environment then lets go of the session's
# objects named as block 1's columns.
first_block_levels <- function(blocks, recipe) {
  side <- blocks$source$sides$x
  first <- if (side$kind %in% c("held", "rows")) {
    list(A = side$matrix, first = side$cuts[1], count = side$cuts[2] - side$cuts[1], index = 1L)
  } else if (side$kind %in% c("list", "functions") && !is.function(side$blocks[[1]])) {
    list(A = side$blocks[[1]], first = 0, count = nrow(side$blocks[[1]]), index = 1L)
  }
  if (!is.null(first)) {
    # what block 1 holds as columns comes from the block, not from where the
    # formula was written: the session's objects of those names stay here
    columns <- intersect(colnames(first$A), ls(environment(recipe$formula), all.names = TRUE))
    rm(list = columns, envir = environment(recipe$formula))
    if (side$kind %in% c("held", "rows")) {
      held <- held_frame_levels(first$A, recipe)
      if (!is.null(held)) return(held$levels)
    }
    scan <- tryCatch(block_levels(first, recipe), error = function(e) stop(block_failed(1, e)))
    if (blocks$source$count == 1) return(final_levels(scan, recipe))
    if (length(scan$levels) == 0) return(NULL)
    return(final_levels(run_pass(blocks, "model_levels", list(recipe = recipe)), recipe))
  }
  NULL
}

# A held data frame's levels, without a pass: where every variable of the
# model, and each of the call's extras, is one of its columns, there is no
# subset and none of those columns has a missing value, the frame keeps
# every row, and a factor takes the levels its rows use (a character
# column, its values sorted as factor() sorts them).  `levels` is NULL where
# it has no factor; the whole is NULL where a pass must learn them.
held_frame_levels <- function(A, recipe) {
  if (!is.data.frame(A) || !is.null(recipe$extras$subset)) return(NULL)
  terms <- stats::terms(recipe$formula, data = A)
  variables <- as.list(attr(terms, "variables"))[-1L]
  plain <- c(variables, unname(recipe$extras))
  if (!all(vapply(plain, function(e) is.symbol(e) && as.character(e) %in% names(A), NA))) return(NULL)
  if (any(vapply(A[unique(vapply(plain, as.character, ""))], anyNA, NA))) return(NULL)
  levels <- list()
  for (i in seq_along(variables)) {
    name <- as.character(variables[[i]])
    column <- A[[name]]
    if (is.factor(column)) {
      if (anyNA(levels(column))) return(NULL)
      levels[[name]] <- levels(column)[tabulate(unclass(column), nlevels(column)) > 0]
    } else if (is.character(column) && !(i == 1L && attr(terms, "response") == 1L)) {
      # a character response is no factor: the family says what it makes of it
      levels[[name]] <- levels(factor(unique(column)))
    }
  }
  list(levels = if (length(levels) > 0) levels)
}

# One pass of a model's reduction with the factors' levels that
# blocks$levels holds.  Where they are not known yet, every block also says
# what factors it has: if none has any, the pass stands (its columns are the
# ones the levels would give); if some have, it is run again with the
# levels found.  A pass that writes the model's designs to the call's
# store leaves them for the later passes (see model-store.R).
model_pass <- function(blocks, reduction_name, params) {
  params$design_dir <- designs_to_write(blocks)
  sums <- levelled_pass(blocks, reduction_name, params)
  if (!is.null(params$design_dir)) designs_written(blocks, sums)
  sums
}

levelled_pass <- function(blocks, reduction_name, params) {
  if (!is.null(blocks$levels)) return(run_pass(blocks, reduction_name, c(params, list(levels = blocks$levels))))
  sums <- run_pass(blocks, reduction_name,
                   c(params, list(levels = NULL, scan = TRUE, frame_dir = frames_to_write(blocks))))
  blocks$levels <- final_levels(sums$scan, params$recipe)
  if (length(blocks$levels) == 0) {
    if (isTRUE(sums$unlike)) stop_unlike_columns(sums)
    return(sums)
  }
  run_pass(blocks, reduction_name, c(params, list(levels = blocks$levels)))
}

# The levels that predict() gives new data: the predictors', not the
# response's.
predictor_levels <- function(levels, recipe, terms) {
  # as lm() has them: NULL without predictors, an empty named list where
  # none is a factor
  if (length(attr(terms, "variables")) - 1L - (attr(terms, "response") > 0) == 0) return(NULL)
  kept <- levels[setdiff(names(levels), deparse(recipe$formula[[2L]]))]
  if (length(kept) == 0) stats::setNames(list(), character()) else kept
}

# What a block of a pass that learns the levels says of its factors; a
# block that has any makes nothing else, since the pass is run again (and
# a reader's block is kept for it).
model_scan <- function(frame, params, view) {
  if (!isTRUE(params$scan)) return(list())
  scan <- attr(frame, "account")
  unlike <- length(scan$levels) > 0
  if (unlike) keep_frame(params$frame_dir, view, params$recipe)
  list(scan = scan, unlike = unlike)
}

# A model's leaf, its sums marked with their block's index, for the messages.
model_leaf <- function(sums_of_block) {
  force(sums_of_block)
  function(x, y, params) c(sums_of_block(x, params), list(block = x$index))
}

# The combine of a model's pass whose sums `merge_sums` merges where two
# blocks' columns agree; while the levels are being learnt, blocks whose
# columns differ (a factor's levels differ between them) give only what
# they say of their factors.
combine_model <- function(merge_sums) {
  force(merge_sums)
  function(left, right) {
    scanning <- !is.null(left$scan)
    if (isTRUE(left$unlike) || isTRUE(right$unlike) || !identical(left$columns, right$columns)) {
      if (!scanning) stop_unlike_columns(left, right)
      return(list(unlike = TRUE, columns = left$columns, block = left$block,
                  scan = merge_levels(left$scan, right$scan)))
    }
    own <- !names(left) %in% c("scan", "block")
    merged <- merge_sums(left[own], right[!names(right) %in% c("scan", "block")])
    merged$block <- left$block
    if (scanning) merged$scan <- merge_levels(left$scan, right$scan)
    merged
  }
}

# Blocks whose model matrices' columns differ where their factors' levels
# agree: a column of another kind (a matrix of other width, say).
stop_unlike_columns <- function(left, right = NULL) {
  if (is.null(right) || is.null(right$block)) stop("the blocks' model matrices have different columns", call. = FALSE)
  stop(block_error(right$block, sprintf("block %d: its model matrix has columns %s, where block %d's has %s",
                                        right$block, paste(right$columns, collapse = ", "), left$block,
                                        paste(left$columns, collapse = ", "))))
}
