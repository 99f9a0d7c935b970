# A model as every block needs it: its recipe (the formula, weights,
# offset and na.action, and what a worker must have to evaluate them), and
# each block's model frame and numeric design made from it where the block
# is read.

#' @include reductions.R
NULL

# Functions whose value for a row depends on the whole column: made block by
# block they would differ from what lm() makes of all the rows at once.
whole_column_functions <- c("poly", "polym", "scale", "ns", "bs", "nsp", "bSpline", "naturalSpline")

# The model as every block needs it: the formula (in an environment of its
# own, holding only what its expressions take from where it was written),
# `extras`, the expressions that model.frame() evaluates beside the formula
# (weights, offset, subset, mustart, etastart: NULL where not given),
# na.action, the variables and columns it reads, and what the worker must
# load.  `where`: the function the user called, for its messages.
model_recipe <- function(formula, extras, na.action, where) {
  formula <- stats::as.formula(formula)
  if (length(formula) != 3L) stop(sprintf("%s needs a response: y ~ ...", where), call. = FALSE)
  extras <- Filter(Negate(is.null), extras)
  expressions <- c(list(formula[[2L]], formula[[3L]]), unname(extras))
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
  list(formula = formula, extras = extras, weights = extras$weights, offset = extras$offset,
       na.action = na.action, variables = variables, columns = if (!"." %in% named) variables, packages = found$packages)
}

# The expressions of a model's call that model.frame() evaluates in each
# block beside the formula, unevaluated, as lm() and glm() pass them on.
frame_extras <- function(call) {
  as.list(call)[intersect(c("weights", "offset", "subset", "mustart", "etastart"), names(call))]
}

# The call's recipe, from the arguments of lmBlocks() or glmBlocks() as
# given (`extras` from frame_extras()), and its blocks prepared into
# `blocks`.
prepare_call <- function(blocks, formula, data, extras, na.action, block_rows, scheduling, where) {
  recipe <- model_recipe(formula, extras, na.action, where)
  prepare_model(blocks, data, recipe, block_rows, scheduling)
  recipe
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
                    recipe$extras,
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
  list(X = X, y = y, weights = if (!is.null(w)) as.vector(w), offset = offset, terms = terms,
       mustart = stats::model.extract(frame, "mustart"), etastart = stats::model.extract(frame, "etastart"))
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
