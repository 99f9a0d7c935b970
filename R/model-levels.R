# The factors' levels of a model: what each block's frame says of its
# factors, how two blocks' accounts merge, and the levels every block's
# model matrix is then made with, so that its columns are those of the
# stacked rows.

#' @include reductions.R
NULL

# The factors of a block's model frame (characters among them, which
# model.frame() makes factors), with their levels and how the merged levels
# are ordered: "declared", a factor column's own order, as rbind() keeps it
# across blocks; "sorted", as factor() orders what it is given.
block_levels <- function(view, recipe) frame_levels(block_frame(view, recipe))

frame_levels <- function(frame) {
  declared_levels <- attr(frame, "declared")
  found <- list()
  for (name in names(frame)) {
    column <- frame[[name]]
    if (!is.factor(column) && !is.character(column)) next
    declared <- name %in% names(declared_levels)
    present <- if (is.factor(column)) levels(droplevels(column)) else sort(unique(column))
    found[[name]] <- list(order = if (declared) "declared" else "sorted",
                          declared = if (declared) declared_levels[[name]] else present, present = present)
  }
  list(levels = found)
}

merge_levels <- function(left, right) {
  merged <- left$levels
  for (name in names(right$levels)) {
    a <- merged[[name]]
    b <- right$levels[[name]]
    merged[[name]] <- if (is.null(a)) b else
      list(order = if (a$order == "declared" && b$order == "declared") "declared" else "sorted",
           declared = union(a$declared, b$declared), present = union(a$present, b$present))
  }
  list(levels = merged)
}

register_reduction("model_levels", leaf = function(x, y, params) block_levels(x, params$recipe),
                   combine = merge_levels)

# The levels every factor takes, from the merged scan: those present in
# some block, in the declared order or sorted (as numbers where every level
# reads as one, as factor() sorts numbers).
final_levels <- function(scan) {
  lapply(scan$levels, function(found) {
    if (found$order == "declared") return(found$declared[found$declared %in% found$present])
    numbers <- suppressWarnings(as.numeric(found$present))
    if (!anyNA(numbers)) found$present[order(numbers)] else sort(found$present)
  })
}

# Block 1's levels where the session holds it (NULL where that tells
# nothing yet); the formula's environment then lets go of the session's
# objects named as block 1's columns.
first_block_levels <- function(blocks, recipe) {
  side <- blocks$source$sides$x
  first <- if (side$kind %in% c("held", "rows")) {
    list(A = side$matrix, first = side$cuts[1], count = side$cuts[2] - side$cuts[1])
  } else if (!is.function(side$blocks[[1]])) {
    list(A = side$blocks[[1]], first = 0, count = nrow(side$blocks[[1]]))
  }
  if (!is.null(first)) {
    # what block 1 holds as columns comes from the block, not from where the
    # formula was written: the session's objects of those names stay here
    columns <- intersect(colnames(first$A), ls(environment(recipe$formula), all.names = TRUE))
    rm(list = columns, envir = environment(recipe$formula))
    scan <- tryCatch(block_levels(first, recipe), error = function(e) stop(block_failed(1, e)))
    if (blocks$source$count == 1) return(final_levels(scan))
    if (length(scan$levels) == 0) return(NULL)
    return(final_levels(run_pass(blocks, "model_levels", list(recipe = recipe))))
  }
  NULL
}

# One pass of a model's reduction with the factors' levels that
# blocks$levels holds.  Where they are not known yet, every block also says
# what factors it has: if none has any, the pass stands (its columns are the
# ones the levels would give); if some have, it is run again with the
# levels found.
model_pass <- function(blocks, reduction_name, params) {
  if (!is.null(blocks$levels)) return(run_pass(blocks, reduction_name, c(params, list(levels = blocks$levels))))
  sums <- run_pass(blocks, reduction_name, c(params, list(levels = list(), scan = TRUE)))
  blocks$levels <- final_levels(sums$scan)
  if (length(blocks$levels) == 0) {
    if (isTRUE(sums$unlike)) stop_unlike_columns()
    return(sums)
  }
  run_pass(blocks, reduction_name, c(params, list(levels = blocks$levels)))
}

# The levels that predict() gives new data: the predictors', not the
# response's.
predictor_levels <- function(levels, recipe) levels[setdiff(names(levels), deparse(recipe$formula[[2L]]))]

# What a block of a pass that learns the levels says of its factors; a
# block that has any makes nothing else, since the pass is run again.
model_scan <- function(frame, params) {
  if (!isTRUE(params$scan)) return(list())
  scan <- frame_levels(frame)
  list(scan = scan, unlike = length(scan$levels) > 0)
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
      if (!scanning) stop_unlike_columns()
      return(list(unlike = TRUE, columns = left$columns, scan = merge_levels(left$scan, right$scan)))
    }
    merged <- merge_sums(left[names(left) != "scan"], right[names(right) != "scan"])
    if (scanning) merged$scan <- merge_levels(left$scan, right$scan)
    merged
  }
}

stop_unlike_columns <- function() stop("the blocks' model matrices have different columns", call. = FALSE)
