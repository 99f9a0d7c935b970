# What lmBlocks() and glmBlocks() share: the model's recipe, each
# block's model frame and matrix made where the block is read, the factors'
# levels learnt from every block, and the least-squares solution from the
# triangular factor that the blocks' QRs merge into.

#' @include reductions.R
NULL

# Functions whose value for a row depends on the whole column: made block by
# block they would differ from what lm() makes of all the rows at once.
whole_column_functions <- c("poly", "polym", "scale", "ns", "bs", "nsp", "bSpline", "naturalSpline")

# The model as every block needs it: the formula (in an environment of its
# own, holding only what its expressions take from where it was written),
# the weights' and offset's expressions, na.action, the variables and
# columns it reads, and what the worker must load.  `where`: the function
# the user called, for its messages.
model_recipe <- function(formula, weights, offset, na.action, where) {
  formula <- stats::as.formula(formula)
  if (length(formula) != 3L) stop(sprintf("%s needs a response: y ~ ...", where), call. = FALSE)
  expressions <- list(formula[[2L]], formula[[3L]], weights, offset)
  calls <- unique(unlist(lapply(expressions, function(e) if (!is.null(e)) all.names(e))))
  whole <- intersect(calls, whole_column_functions)
  if (length(whole) > 0) {
    stop(sprintf(paste("%s: %s() gives each row a value that depends on the whole column, which a block",
                       "does not hold; compute it before the blocks are made, or give its parameters",
                       "in a function of your own"), where, whole[1]), call. = FALSE)
  }
  environment <- environment(formula)
  if (is.null(environment)) environment <- globalenv()
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action) && length(na.action) == 1) {
    na.action <- get(na.action, mode = "function", envir = environment)
  }
  if (!is.function(na.action)) stop("na.action must be a function or the name of one", call. = FALSE)
  found <- future::getGlobalsAndPackages(as.call(c(quote(list), Filter(Negate(is.null), expressions))),
                                         envir = environment, globals = TRUE, maxSize = +Inf)
  own <- new.env(parent = globalenv())
  for (name in names(found$globals)) assign(name, found$globals[[name]], envir = own)
  environment(formula) <- own
  named <- unique(unlist(lapply(expressions, function(e) if (!is.null(e)) all.vars(e))))
  variables <- setdiff(named, ".")
  list(formula = formula, weights = weights, offset = offset, na.action = na.action,
       variables = variables, columns = if (!"." %in% named) variables, packages = found$packages)
}

# The block's rows as a data frame: a data frame's rows, or a numeric
# matrix's with its column names; of the columns in `columns` alone where it
# is given (the model's, where its formula has no `.`), since a copy of the
# others would be thrown away.
frame_rows <- function(view, columns = NULL) {
  A <- view$A
  if (!is.null(columns)) {
    columns <- intersect(colnames(A), columns)
    if (is.matrix(A)) A <- A[, columns, drop = FALSE] else A <- A[columns]
  }
  whole <- view$first == 0 && view$count == nrow(A)
  if (is.matrix(A)) return(as.data.frame(if (whole) A else A[view$first + seq_len(view$count), , drop = FALSE]))
  if (whole) return(A)
  rows <- view$first + seq_len(view$count)
  # column by column: `[.data.frame` spends as long again on row names
  taken <- lapply(A, function(column) if (is.null(dim(column))) column[rows] else column[rows, , drop = FALSE])
  structure(taken, names = names(A), row.names = .set_row_names(length(rows)), class = "data.frame")
}

# The block's model frame, as lm() makes its own: the response, the
# variables, the weights and offset evaluated in the block (then where the
# formula was written), na.action applied, and the factors given `levels`
# (NULL: their own).
block_frame <- function(view, recipe, levels = NULL) {
  data <- frame_rows(view, recipe$columns)
  absent <- setdiff(recipe$variables, names(data))
  absent <- absent[!vapply(absent, exists, NA, envir = environment(recipe$formula))]
  if (length(absent) > 0) {
    stop(sprintf("it has no column %s, which the model needs", paste(sQuote(absent, FALSE), collapse = ", ")),
         call. = FALSE)
  }
  # na.omit(), na.exclude() and na.fail() change nothing on rows without a
  # missing value, but na.omit() copies them all: they are applied only
  # where one is missing
  standard <- any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail), identical, NA, recipe$na.action))
  made <- as.call(c(list(quote(stats::model.frame), formula = quote(formula), data = quote(data),
                         na.action = quote(na.action), drop.unused.levels = TRUE),
                    if (!is.null(recipe$weights)) list(weights = recipe$weights),
                    if (!is.null(recipe$offset)) list(offset = recipe$offset),
                    if (length(levels) > 0) list(xlev = quote(levels))))
  frame <- eval(made, list(formula = recipe$formula, data = data, levels = levels,
                           na.action = if (standard) stats::na.pass else recipe$na.action))
  terms <- attr(frame, "terms")
  if (standard && any(vapply(frame, anyNA, NA))) {
    frame <- recipe$na.action(frame)
    attr(frame, "terms") <- terms
    if (length(levels) == 0) {
      frame[] <- lapply(frame, function(column) if (is.factor(column)) droplevels(column) else column)
    }
  }
  predvars <- attr(terms, "predvars")
  if (!is.null(predvars) && !identical(predvars, attr(terms, "variables"))) {
    changed <- which(!mapply(identical, as.list(predvars), as.list(attr(terms, "variables"))))
    stop(sprintf("%s gives each row a value that depends on the whole column, which a block does not hold",
                 deparse(attr(terms, "variables")[[changed[1]]])), call. = FALSE)
  }
  # the block's factor columns' own levels, unused ones too, for their order
  attr(frame, "declared") <- lapply(Filter(is.factor, data), levels)
  frame
}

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

# The model matrix, response, prior weights and offset of a block's frame.
block_design <- function(frame, response = "numeric") {
  terms <- attr(frame, "terms")
  # the response as model.response() gives it, without the row names it
  # would make for every row
  y <- frame[[1L]]
  if (response == "numeric" && !is.numeric(y)) {
    warning("using type = \"numeric\" with a factor response will be ignored", call. = FALSE)
  }
  X <- stats::model.matrix(terms, frame)
  storage.mode(X) <- "double"
  # no row names: every vector made from X would carry them
  dimnames(X) <- list(NULL, colnames(X))
  w <- stats::model.weights(frame)
  if (!is.null(w) && !is.numeric(w)) stop("'weights' must be a numeric vector", call. = FALSE)
  offset <- stats::model.offset(frame)
  if (!is.null(offset)) offset <- as.vector(offset)
  list(X = X, y = y, weights = if (!is.null(w)) as.vector(w), offset = offset, terms = terms)
}

# The triangular factor of sqrt(w) * [X z]: the block's whole contribution
# to the least-squares problem.
design_factor <- function(X, z, root_weights = NULL) {
  .Call(trelmora_weightedFactorRcpp, X, as.double(z), root_weights)
}

# The same with the offset as a last column: the factor of [X z] is the
# first ncol(X) + 1 rows and columns, and the last column gives what the
# offset adds to the fitted values.
design_factor_with_offset <- function(X, z, offset, root_weights = NULL) {
  .Call(trelmora_weightedFactorRcpp, cbind(X, z), as.double(offset), root_weights)
}

stack_factors <- function(upper, lower) .Call(trelmora_stackedFactorRcpp, upper, lower)

# Two blocks' partial sums whose columns agree (see combine_model()):
# factors stacked, counts and sums added; block 1's attributes are kept.
merge_model_sums <- function(left, right) {
  merged <- left
  kept <- c("columns", "assign", "contrasts", "terms")
  for (i in seq_along(left)) {
    if (!is.null(names(left)) && names(left)[i] %in% kept) next
    a <- left[[i]]
    b <- right[[i]]
    merged[i] <- list(if (is.null(a) || is.null(b)) NULL else if (is.matrix(a)) stack_factors(a, b) else
      if (is.list(a)) merge_model_sums(a, b) else if (is.character(a)) union(a, b) else
        if (is.logical(a)) a | b else a + b)
  }
  merged
}

# The value of `expr` and the warnings it gave, which are not given here:
# the session gives each once for the whole call.
with_warnings_kept <- function(expr) {
  said <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- union(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

# The least-squares solution from the merged factor R of sqrt(w) * [X z]:
# the rank by LINPACK's limited pivoting with tolerance `tol` on R's first p
# columns (which have X's column norms, and the same norms left after each
# is orthogonalised against those before it), the coefficients (NA where
# aliased), the residual sum of squares, the effects and the pivoted
# triangle whose inverse gives the covariance.
solve_factor <- function(R, tol) {
  p <- ncol(R) - 1L
  qty <- R[seq_len(p), p + 1L]
  if (p == 0) {
    return(list(coefficients = numeric(), rank = 0L, pivot = integer(), effects = numeric(),
                rss = R[1, 1]^2, triangle = matrix(0, 0, 0)))
  }
  decomposed <- qr(R[seq_len(p), seq_len(p), drop = FALSE], tol = tol, LAPACK = FALSE)
  rank <- decomposed$rank
  effects <- qr.qty(decomposed, qty)
  kept <- seq_len(rank)
  triangle <- decomposed$qr[kept, kept, drop = FALSE]
  triangle[lower.tri(triangle)] <- 0
  coefficients <- rep(NA_real_, p)
  coefficients[decomposed$pivot[kept]] <- backsolve(triangle, effects[kept])
  list(coefficients = coefficients, rank = rank, pivot = decomposed$pivot, effects = effects,
       rss = R[p + 1L, p + 1L]^2 + sum(effects[-kept]^2), triangle = triangle, qr = decomposed)
}

# The unscaled covariance, p x p, NA for aliased coefficients.
unscaled_covariance <- function(solution, names) {
  p <- length(solution$coefficients)
  covariance <- matrix(NA_real_, p, p, dimnames = list(names, names))
  kept <- solution$pivot[seq_len(solution$rank)]
  covariance[kept, kept] <- chol2inv(solution$triangle)
  covariance
}

# The blocks prepared as data frames for a model's passes, with
# blocks$levels, its factors' levels where they are known: learnt from
# every block in a pass of their own where block 1 (held in the session)
# has factors, and otherwise NULL, to be learnt in the model's first pass
# (see model_pass()).
prepare_model <- function(blocks, data, recipe, block_rows, scheduling) {
  prepare_blocks(blocks, data, NULL, block_rows, scheduling, form = "frame")
  blocks$packages <- recipe$packages
  blocks$levels <- first_block_levels(blocks, recipe)
  invisible(blocks)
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

# The call's recipe, from the arguments of lmBlocks() or glmBlocks() as
# given (`weights` and `offset` unevaluated, NULL where missing), and its
# blocks prepared into `blocks`.
prepare_call <- function(blocks, formula, data, weights, offset, na.action, block_rows, scheduling, where) {
  recipe <- model_recipe(formula, weights, offset, na.action, where)
  prepare_model(blocks, data, recipe, block_rows, scheduling)
  recipe
}

# What a block of a pass that learns the levels says of its factors; a
# block that has any makes nothing else, since the pass is run again.
model_scan <- function(frame, params) {
  if (!isTRUE(params$scan)) return(list())
  scan <- frame_levels(frame)
  list(scan = scan, unlike = length(scan$levels) > 0)
}

# Two blocks' sums of a model's pass; while the levels are being learnt,
# blocks whose columns differ (a factor's levels differ between them) give
# only what they say of their factors.
combine_model <- function(left, right) {
  scanning <- !is.null(left$scan)
  if (isTRUE(left$unlike) || isTRUE(right$unlike) || !identical(left$columns, right$columns)) {
    if (!scanning) stop_unlike_columns()
    return(list(unlike = TRUE, columns = left$columns, scan = merge_levels(left$scan, right$scan)))
  }
  merged <- merge_model_sums(left[names(left) != "scan"], right[names(right) != "scan"])
  if (scanning) merged$scan <- merge_levels(left$scan, right$scan)
  merged
}

# How print.lm() and print.glm() show the call (`after` the word "Call:"),
# and how their summaries begin: the call and the coefficients.
print_call <- function(call, after) {
  cat("\nCall:", after, paste(deparse(call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
}

print_summary_head <- function(x, digits, ...) {
  print_call(x$call, "\n")
  aliased <- sum(x$aliased)
  cat("Coefficients:", if (aliased > 0) sprintf(" (%d not defined because of singularities)", aliased), "\n",
      sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, ...)
}

stop_unlike_columns <- function() stop("the blocks' model matrices have different columns", call. = FALSE)

# The model's frame and matrix for new data, as predict.lm() makes them.
new_design <- function(object, newdata) {
  terms <- stats::delete.response(object$terms)
  frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  X <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
  offset <- rep(0, nrow(X))
  for (i in attr(terms, "offset")) offset <- offset + eval(attr(terms, "variables")[[i + 1L]], newdata)
  if (!is.null(object$offset_call)) {
    offset <- offset + eval(object$offset_call, newdata, environment(object$terms))
  }
  list(X = X, offset = offset)
}

# The linear predictor of new data and, with `se`, its standard errors
# (unscaled: times the scale's square root).
new_prediction <- function(object, newdata, se = FALSE) {
  design <- new_design(object, newdata)
  kept <- object$solution$pivot[seq_len(object$rank)]
  if (object$rank < length(object$coefficients)) warning("prediction from a rank-deficient fit may be misleading")
  X <- design$X[, kept, drop = FALSE]
  fit <- drop(X %*% object$coefficients[kept]) + design$offset
  names(fit) <- rownames(design$X)
  if (!se) return(list(fit = fit))
  inverse <- backsolve(object$solution$triangle, diag(object$rank))
  se <- sqrt(rowSums((X %*% inverse)^2))
  # named as predict.lm() names them: not where the fit has one column
  names(se) <- if (ncol(X) > 1) names(fit)
  list(fit = fit, se = se)
}
