# A model as every block needs it: its recipe (the formula, weights,
# offset and na.action, and what a worker must have to evaluate them), and
# each block's model frame and numeric design made from it where the block
# is read.

#' @include reductions.R model-store.R
NULL

# Functions whose value for a row depends on the whole column: made block by
# block they would differ from what lm() makes of all the rows at once.
whole_column_functions <- c("poly", "polym", "scale", "ns", "bs", "nsp", "bSpline", "naturalSpline")

# An expression with each poly(..., raw = TRUE) in it replaced by its
# arguments: raw powers are a row's own, where orthogonal ones depend on
# the whole column.
without_raw_polynomials <- function(e) {
  if (!is.call(e)) return(e)
  head <- e[[1L]]
  name <- if (is.symbol(head)) as.character(head) else
    if (is.call(head) && identical(head[[1L]], as.name("::"))) as.character(head[[3L]]) else ""
  args <- lapply(as.list(e)[-1L], without_raw_polynomials)
  if (name %in% c("poly", "polym") && isTRUE(e$raw)) return(as.call(c(as.name("list"), unname(args))))
  as.call(c(list(head), args))
}

# The model as every block needs it: the formula (in an environment of its
# own, holding only what its expressions take from where it was written),
# `extras`, the expressions that model.frame() evaluates beside the formula
# (weights, offset, subset, mustart, etastart: NULL where not given),
# na.action, the variables and columns it reads, and what the worker must
# load.  `where`: the function the user called, for its messages.
model_recipe <- function(formula, extras, na.action, where, contrasts = NULL) {
  formula <- stats::as.formula(formula)
  if (length(formula) != 3L) stop(sprintf("%s needs a response: y ~ ...", where), call. = FALSE)
  extras <- Filter(Negate(is.null), extras)
  expressions <- c(list(formula[[2L]], formula[[3L]]), unname(extras))
  calls <- unique(unlist(lapply(expressions, function(e) if (!is.null(e)) all.names(without_raw_polynomials(e)))))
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
  carried <- carrying_globals(na.action)
  na.action <- carried$f
  found <- model_globals(Filter(Negate(is.null), expressions), environment)
  own <- new.env(parent = globalenv())
  for (name in names(found$globals)) assign(name, found$globals[[name]], envir = own)
  environment(formula) <- own
  named <- unique(unlist(lapply(expressions, function(e) if (!is.null(e)) all.vars(e))))
  variables <- setdiff(named, ".")
  if (!is.null(contrasts) && (!is.list(contrasts) || is.null(names(contrasts)))) {
    stop("contrasts must be a named list, as lm() takes it", call. = FALSE)
  }
  # the session's option, which a worker's session may not have
  list(formula = formula, extras = extras, weights = extras$weights, offset = extras$offset,
       na.action = na.action, contrasts = contrasts, contrasts_option = getOption("contrasts"),
       variables = variables,
       columns = if (!"." %in% named) variables, packages = union(found$packages, carried$packages))
}

# The globals and packages of the model's expressions where they were
# written.  Expressions of the formula's operators over names found nowhere
# there (the blocks' columns) have none, without a search (which takes
# 0.1 s for a formula of 40 terms).
model_globals <- function(expressions, environment) {
  called <- unique(unlist(lapply(expressions, all.names)))
  variables <- unique(unlist(lapply(expressions, all.vars)))
  if (all(setdiff(called, variables) %in% rowwise_operators) &&
      !any(vapply(setdiff(variables, "."), exists, NA, envir = environment))) {
    return(list(globals = stats::setNames(list(), character()), packages = character()))
  }
  future::getGlobalsAndPackages(as.call(c(quote(list), expressions)), envir = environment, globals = TRUE,
                                maxSize = +Inf)
}

# What lm() and glm() keep of the rows on request (the model frame, the
# matrix, the response, the QR): a fit of blocks keeps none of them.
check_fit_arguments <- function(method, fitter, model = FALSE, x = FALSE, y = FALSE, qr = FALSE) {
  if (!identical(method, fitter)) {
    stop(sprintf("method = \"%s\" is the one way a blocks fit is made", fitter), call. = FALSE)
  }
  kept <- c(model = isTRUE(model), x = isTRUE(x), y = isTRUE(y), qr = isTRUE(qr))
  if (any(kept)) {
    stop(no_rows_error(paste0(names(kept)[kept][1], " = TRUE"),
                       "predict() and model.matrix() of a block give its rows' values"))
  }
}

# The expressions that model.frame() evaluates in each block beside the
# formula, as given to the model's function whose frame is `env` (through
# `...` too), unevaluated; those not given are left out.
frame_extras <- function(env) {
  extras <- list()
  for (name in intersect(c("weights", "offset", "subset", "mustart", "etastart"), ls(env))) {
    if (!eval(call("missing", as.name(name)), env)) extras[[name]] <- do.call(substitute, list(as.name(name), env))
  }
  extras
}

# The call's recipe, from the arguments of lmBlocks() or glmBlocks() as
# given (`extras` from frame_extras()), and its blocks prepared into
# `blocks`.
prepare_call <- function(blocks, formula, data, extras, na.action, block_rows, scheduling, where,
                         contrasts = NULL, again = FALSE) {
  recipe <- model_recipe(formula, extras, na.action, where, contrasts)
  if (is_frame_block(data)) {
    taken <- with_row_vectors(data, recipe)
    data <- taken$data
    recipe <- taken$recipe
  }
  recipe$session_vectors <- drop_row_vectors(recipe)
  prepare_model(blocks, data, recipe, block_rows, scheduling, again)
  recipe
}

# A vector of the session that is a whole variable of the model (`x` in
# y ~ x, `weights = w`) has a value per row: a block's column of that name,
# or no use to a block at all, it is not sent with every future.
drop_row_vectors <- function(recipe) {
  environment <- environment(recipe$formula)
  variables <- as.list(attr(stats::terms(recipe$formula, allowDotAsName = TRUE), "variables"))[-1L]
  whole <- unique(vapply(Filter(is.symbol, c(variables, recipe$extras)), as.character, ""))
  dropped <- Filter(function(name) {
    value <- get(name, envir = environment)
    (is.atomic(value) || is.factor(value)) && length(value) > 1
  }, intersect(whole, ls(environment, all.names = TRUE)))
  rm(list = dropped, envir = environment)
  dropped
}

# The session's vectors with a value per row of a data frame held here
# (`weights = w`, a term in `v`), which lm() takes: made columns of the data,
# so that each block has its own rows of them, and no longer sent with the
# formula.  A `.` in the formula is first expanded to the data's own columns.
with_row_vectors <- function(data, recipe) {
  environment <- environment(recipe$formula)
  rows <- nrow(data)
  named <- setdiff(intersect(ls(environment, all.names = TRUE), recipe$variables), colnames(data))
  taken <- Filter(function(name) {
    value <- get(name, envir = environment)
    (is.atomic(value) || is.factor(value)) && rows > 1 && NROW(value) == rows && length(dim(value)) <= 2
  }, named)
  if (length(taken) == 0) return(list(data = data, recipe = recipe))
  if ("." %in% all.vars(recipe$formula)) {
    expanded <- stats::formula(stats::terms(recipe$formula, data = data[0, , drop = FALSE]))
    environment(expanded) <- environment
    recipe$formula <- expanded
  }
  data <- as.data.frame(data)
  for (name in taken) data[[name]] <- get(name, envir = environment)
  rm(list = taken, envir = environment)
  if (!is.null(recipe$columns)) recipe$columns <- union(recipe$columns, taken)
  list(data = data, recipe = recipe)
}

# Runs `expr`, giving each distinct warning once when it ends: a block's
# warnings (and its reader's) come from every block and every pass.
once_per_call <- function(expr) {
  said <- list()
  on.exit(for (w in said) warning(w))
  withCallingHandlers(expr, warning = function(w) {
    key <- paste0("said: ", conditionMessage(w))
    if (is.null(said[[key]])) said[[key]] <<- w
    invokeRestart("muffleWarning")
  })
}

# The blocks prepared as data frames for a model's passes, with
# blocks$levels, its factors' levels where they are known: learnt from
# every block in a pass of their own where block 1 (held in the session)
# has factors, and otherwise NULL, to be learnt in the model's first pass
# (see model_pass()).  `again`: the model makes its designs in more than
# one pass, which then read them from the call's store (see
# model-store.R).
prepare_model <- function(blocks, data, recipe, block_rows, scheduling, again = FALSE) {
  # passes expected, for the progress bar: a fit of one, a glm's of about five
  prepare_blocks(blocks, data, NULL, block_rows, scheduling, form = "frame", passes = if (again) 5 else 1,
                 exact = FALSE)
  blocks$packages <- recipe$packages
  blocks$levels <- first_block_levels(blocks, recipe)
  prepare_model_store(blocks, again)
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
# variables and the call's extras evaluated in the block (then where the
# formula was written), na.action applied, and the factors given `levels`.
# With `levels` NULL (not known yet) the frame's rows are checked to be
# computed row by row, and the frame carries its account of its factors
# (see frame_levels()): a pass that learns the levels makes no design of a
# block that has any.
block_frame <- function(view, recipe, levels = NULL) {
  data <- frame_rows(view, recipe$columns)
  absent <- setdiff(recipe$variables, names(data))
  absent <- absent[!vapply(absent, exists, NA, envir = environment(recipe$formula))]
  if (length(absent) > 0) {
    hint <- if (any(absent %in% recipe$session_vectors)) {
      ": a vector of the session with a value per row must be a column of each block"
    } else {
      ""
    }
    stop(sprintf("it has no column %s, which the model needs%s", paste(sQuote(absent, FALSE), collapse = ", "), hint),
         call. = FALSE)
  }
  scanning <- is.null(levels)
  if (scanning) check_rowwise(data, recipe)
  frame <- raw_frame(data, recipe, rows = scanning)
  terms <- attr(frame, "terms")
  predvars <- attr(terms, "predvars")
  if (!is.null(predvars) && !identical(predvars, attr(terms, "variables"))) {
    changed <- which(!mapply(identical, as.list(predvars), as.list(attr(terms, "variables"))))
    stop_whole_column(deparse(attr(terms, "variables")[[changed[1]]]))
  }
  if (scanning) {
    account <- frame_levels(frame, data, recipe, view$index)
    frame[["(row)"]] <- NULL
    attr(frame, "account") <- account
  } else {
    frame <- given_levels(frame, levels)
  }
  attr(frame, "terms") <- terms
  attr(frame, "contrasts_arg") <- recipe$contrasts
  attr(frame, "contrasts_option") <- recipe$contrasts_option
  frame
}

# The columns' way for a block, from its first row's frame: the terms, the
# model matrix's columns and what makes each (a double column, or a
# factor's indicators of its levels but the first, as treatment contrasts
# code them), the response's column, and the account of the frame's
# columns; NULL where the model matrix is not made so of the block's
# columns.  The same for every block of the call that has the same
# columns: the last is kept for the run's next block, and in this session
# for the call's next pass (forgotten when a worker's run ends, and when the
# call ends, since its terms hold the formula's environment).
columns_plans <- new.env(parent = emptyenv())

forget_columns_plans <- function() rm(list = ls(columns_plans), envir = columns_plans)

columns_plan <- function(view, params) {
  key <- list(formula = params$recipe$formula, levels = params$levels, scan = isTRUE(params$scan),
              names = names(view$A))
  if (identical(columns_plans$last$key, key)) return(columns_plans$last$plan)
  plain <- function(e) is.symbol(e) && as.character(e) %in% names(view$A)
  variables <- as.list(attr(stats::terms(params$recipe$formula, data = view$A), "variables"))[-1L]
  if (!all(vapply(variables, plain, NA)) || !standard_na_action(params$recipe)) {
    columns_plans$last <- list(key = key, plan = NULL)
    return(NULL)
  }
  # one row's frame may fail where the block's would not: the block's way
  # then says what it makes of it
  first <- tryCatch(block_frame(list(A = view$A, first = view$first, count = 1, index = view$index),
                                params$recipe, params$levels), error = function(e) NULL)
  # a first row that na.action drops tells nothing of the others
  if (is.null(first) || nrow(first) == 0) return(NULL)
  plan <- columns_plan_of(first)
  columns_plans$last <- list(key = key, plan = plan)
  plan
}

# A double vector with no attributes: a column the model matrix takes as it is.
plain_double <- function(column) is.double(column) && is.null(attributes(column))

columns_plan_of <- function(first) {
  terms <- attr(first, "terms")
  variables <- as.list(attr(terms, "variables"))[-1L]
  labels <- attr(terms, "term.labels")
  account <- attr(first, "account")
  # (the variables are columns' names, as columns_plan() saw); a pass that
  # learns the levels makes no design of a block with factors
  if (attr(terms, "response") != 1L || length(account$levels) > 0 ||
      !identical(labels, vapply(variables[-1L], as.character, ""))) return(NULL)
  X <- block_design(first, response = "any")$X
  contrasts <- attr(X, "contrasts")
  parts <- lapply(labels, function(name) {
    column <- first[[name]]
    if (plain_double(column)) return(list(name = name, columns = name))
    if (!identical(class(column), "factor") || !is.null(attr(column, "contrasts")) ||
        !identical(contrasts[[name]], "contr.treatment") || nlevels(column) < 2) return(NULL)
    list(name = name, levels = levels(column), columns = paste0(name, levels(column)[-1L]))
  })
  intercept <- attr(terms, "intercept") == 1L
  if (any(vapply(parts, is.null, NA)) ||
      !identical(colnames(X), c(if (intercept) "(Intercept)", unlist(lapply(parts, `[[`, "columns"))))) {
    return(NULL)
  }
  list(parts = parts, response = as.character(variables[[1L]]), intercept = intercept, terms = terms,
       columns = colnames(X), assign = attr(X, "assign"), contrasts = contrasts, scan = account)
}

# The block's columns that make its model matrix, as a plan gives them: a
# list of double vectors and the offset of the block's rows in each (a
# factor's indicators are made for the block's rows alone); NULL where a
# column is not of the plan's kind, or a factor's value is missing or not
# among its levels.
plan_columns <- function(view, plan) {
  A <- view$A
  columns <- list()
  firsts <- numeric()
  rows <- seq.int(view$first + 1, length.out = view$count)
  for (part in plan$parts) {
    column <- A[[part$name]]
    if (is.null(part$levels)) {
      if (!plain_double(column)) return(NULL)
      columns <- c(columns, list(column))
      firsts <- c(firsts, view$first)
      next
    }
    codes <- if (identical(class(column), "factor") && is.null(attr(column, "contrasts"))) {
      match(levels(column), part$levels)[unclass(column)[rows]]
    } else if (is.character(column) && is.null(attributes(column))) {
      match(column[rows], part$levels)
    }
    if (is.null(codes) || anyNA(codes)) return(NULL)
    columns <- c(columns, lapply(seq_along(part$levels)[-1L], function(k) as.double(codes == k)))
    firsts <- c(firsts, rep(0, length(part$levels) - 1L))
  }
  list(columns = columns, firsts = firsts)
}

# What the columns' way makes a block of, where it takes one: its plan,
# the columns of its model matrix (see plan_columns()) and its response's
# column, a plain vector; NULL where the block's frame is to make it.
columns_block <- function(view, params) {
  A <- view$A
  if (length(params$recipe$extras) > 0 || !is.data.frame(A) || view$count == 0) return(NULL)
  plan <- columns_plan(view, params)
  if (is.null(plan)) return(NULL)
  y <- A[[plan$response]]
  if (!(is.double(y) || is.integer(y) || is.logical(y)) || !is.null(attributes(y))) return(NULL)
  made <- plan_columns(view, plan)
  if (is.null(made)) return(NULL)
  list(plan = plan, columns = made$columns, firsts = made$firsts, y = y)
}

# The design block_design(response = "any") makes of a block whose model
# matrix is made of its columns, without a frame: the columns copied at
# once into X; or, without `matrix` and where every value is finite, X
# left in the columns for the glm step to read (`columns`, and `about`:
# X's names, assign, contrasts and, with `sums`, column sums), of `block`
# (columns_block()'s).  A held block found finite is `finite`; those of
# earlier passes (`params$finite_blocks`) are not scanned again.  NULL
# where the block's frame is to make it (a value missing, which na.action
# is to see).
columns_design <- function(view, params, matrix = TRUE, sums = FALSE, block = columns_block(view, params)) {
  if (view$count > .Machine$integer.max || is.null(block)) return(NULL)
  plan <- block$plan
  y <- block$y[seq.int(view$first + 1, length.out = view$count)]
  if (anyNA(y)) return(NULL)
  design <- list(X = NULL, y = y, weights = NULL, offset = NULL, terms = plan$terms, mustart = NULL,
                 etastart = NULL)
  parts <- list(block$columns, block$firsts, view$count, plan$intercept)
  if (!matrix) {
    known <- !sums && !isTRUE(view$read) && view$index %in% params$finite_blocks
    scanned <- if (known) list(0L) else .Call(trelmora_columnsStateRcpp, block$columns, block$firsts, view$count, sums)
    if (scanned[[1]] == 2L) return(NULL)
    if (scanned[[1]] == 0L) {
      design$finite <- !isTRUE(view$read)
      design$columns <- parts
      design$about <- list(names = plan$columns, assign = plan$assign, contrasts = plan$contrasts,
                           column_sums = if (sums) stats::setNames(c(if (plan$intercept) view$count,
                                                                     scanned[[2]]), plan$columns))
      return(design)
    }
    # an infinite value: the matrix, whose check is to see it
  }
  X <- columns_matrix(parts)
  if (is.null(X)) return(NULL)
  dimnames(X) <- list(NULL, plan$columns)
  attr(X, "assign") <- plan$assign
  if (!is.null(plan$contrasts)) attr(X, "contrasts") <- plan$contrasts
  design$X <- X
  design
}

# The matrix of columns_design()'s `parts` (columns, their first rows, the
# rows and whether an intercept leads): NULL where a value is missing.
columns_matrix <- function(parts) .Call(trelmora_columnsMatrixRcpp, parts[[1]], parts[[2]], parts[[3]], parts[[4]])

# A design's model matrix, made where columns_design() left it in the
# columns, and the names, assign and contrasts of its columns.
design_matrix <- function(design) if (!is.null(design$X)) design$X else columns_matrix(design$columns)

design_about <- function(design, sums = FALSE) {
  if (!is.null(design$about)) return(design$about)
  X <- design$X
  list(names = colnames(X), assign = attr(X, "assign"), contrasts = attr(X, "contrasts"),
       column_sums = if (sums) colSums(X))
}

# What a pass that learns the levels is told of a block that took the
# columns' way: its plan's account, of this block.
columns_scan <- function(plan, view, params) {
  if (!isTRUE(params$scan)) return(NULL)
  scan <- plan$scan
  scan$types <- lapply(scan$types, function(type) utils::modifyList(type, list(block = view$index)))
  scan
}

# model.frame() of a block's rows, with every level kept and, with `rows`,
# a column "(row)" of each row's place in `data`.  na.omit(), na.exclude()
# and na.fail() change nothing on rows without a missing value, but
# na.omit() copies them all: they are applied only where one is missing.
raw_frame <- function(data, recipe, rows = FALSE, extras = recipe$extras) {
  standard <- standard_na_action(recipe)
  subset <- NULL
  if (!is.null(extras[["subset"]])) {
    subset <- eval(extras[["subset"]], data, environment(recipe$formula))
    if (!is.logical(subset) || length(subset) != nrow(data)) {
      stop("subset must be a logical expression of the block's columns, with a value per row", call. = FALSE)
    }
    extras[["subset"]] <- subset
  }
  made <- as.call(c(list(quote(stats::model.frame), formula = quote(formula), data = quote(data),
                         na.action = quote(na.action), drop.unused.levels = FALSE),
                    extras, if (rows) list(row = seq_len(nrow(data)))))
  frame <- tryCatch(
    eval(made, list(formula = recipe$formula, data = data,
                    na.action = if (standard) stats::na.pass else recipe$na.action)),
    error = function(e) {
      if (!grepl("variable lengths differ", conditionMessage(e), fixed = TRUE)) stop(e)
      stop(conditionMessage(e), ": a vector with a value per row must be a column of each block", call. = FALSE)
    })
  if (standard && any(vapply(frame, anyNA, NA))) {
    terms <- attr(frame, "terms")
    frame <- recipe$na.action(frame)
    attr(frame, "terms") <- terms
  }
  frame
}

# na.omit(), na.exclude() and na.fail(), which change nothing where no
# value is missing.
standard_na_action <- function(recipe) {
  any(vapply(list(stats::na.omit, stats::na.exclude, stats::na.fail), identical, NA, recipe$na.action))
}

stop_whole_column <- function(term) {
  stop(sprintf(paste("%s gives each row a value that depends on the other rows, which a block does not hold;",
                     "compute it before the blocks are made"), term), call. = FALSE)
}

# Refuses a term whose value for a row depends on other rows (a mean, a
# median, cut() into a number of intervals, a factor's codes): the frame of
# the block's first rows must agree, row for row, with the frames of their
# two halves and of each row that single_rows() picks.  The extras are
# framed as columns, the subset among them.
check_rowwise <- function(data, recipe) {
  n <- min(nrow(data), 64L)
  calls <- other_calls(c(recipe$formula, unname(recipe$extras)))
  if (n < 4L || length(calls) == 0) return(invisible())
  extras <- recipe$extras
  names(extras)[names(extras) == "subset"] <- "kept_rows"
  checked <- utils::modifyList(recipe, list(na.action = stats::na.pass))
  frame_of <- function(rows) {
    tryCatch(raw_frame(data[rows, , drop = FALSE], checked, extras = extras), error = function(e) NULL)
  }
  whole <- frame_of(seq_len(n))
  if (is.null(whole)) return(invisible())
  values <- function(column, rows = NULL) {
    if (is.factor(column)) column <- as.character(column)
    # a matrix's values alone: its rows taken lose its other attributes
    column <- if (is.matrix(column)) array(as.vector(column), dim(column)) else as.vector(unclass(column))
    if (is.null(rows)) column else if (is.matrix(column)) column[rows, , drop = FALSE] else column[rows]
  }
  half <- n %/% 2L
  singles <- as.list(single_rows(data[seq_len(n), , drop = FALSE], unique(unlist(lapply(calls, all.vars)))))
  for (rows in c(list(seq_len(half), seq(half + 1L, n)), singles)) {
    part <- frame_of(rows)
    if (is.null(part) || !identical(names(part), names(whole))) next
    for (i in seq_along(whole)) {
      if (!identical(values(whole[[i]], rows), values(part[[i]]))) {
        stop_whole_column(frame_term(names(whole)[i], extras))
      }
    }
  }
  invisible()
}

# The rows of the sample whose frames are made alone: the first three, and
# the first row of each value of a column in `called` (those that a call
# other than the formula's operators takes) where it has few values (a
# code of a factor made in the formula changes where a row alone lacks the
# others' values), 16 at most.
single_rows <- function(sample, called) {
  called <- intersect(called, names(sample))
  firsts <- unlist(lapply(sample[called], function(column) {
    if (!is.null(dim(column))) return(integer())
    first <- which(!duplicated(column))
    if (length(first) <= 16L) first
  }))
  utils::head(unique(c(1:3, sort(unique(firsts)))), 16L)
}

# The formula's operators and arithmetic, which give each row a value of
# its own row's columns.
rowwise_operators <- c("~", "+", "-", "*", "/", "^", ":", "(", "%in%")

# The calls in the expressions other than those operators, outermost first.
other_calls <- function(expressions) {
  inside <- function(e) {
    if (!is.call(e)) return(list())
    if (!is.symbol(e[[1L]]) || !as.character(e[[1L]]) %in% rowwise_operators) return(list(e))
    unlist(lapply(as.list(e)[-1L], inside), recursive = FALSE)
  }
  unlist(lapply(expressions, inside), recursive = FALSE)
}

# How a model frame's column is written in the call: "weights = w" for its
# column "(weights)".
frame_term <- function(name, extras) {
  extra <- sub("^[(](.*)[)]$", "\\1", name)
  if (identical(extra, name) || is.null(extras[[extra]])) return(name)
  paste(if (extra == "kept_rows") "subset" else extra, "=", deparse(extras[[extra]]))
}

# The frame's factors (and character columns) given the model's levels;
# a factor's own contrasts are kept where the model has all its levels.
given_levels <- function(frame, levels) {
  for (name in intersect(names(levels), names(frame))) {
    column <- frame[[name]]
    wanted <- levels[[name]]
    if (is.factor(column) && identical(levels(column), wanted)) next
    made <- factor(column, levels = wanted, ordered = is.ordered(column))
    new <- is.na(made) & !is.na(column)
    if (any(new)) {
      stop(sprintf("factor %s has new levels %s", name, paste(unique(as.character(column[new])), collapse = ", ")),
           call. = FALSE)
    }
    contrasts <- attr(column, "contrasts")
    if (!is.null(contrasts)) {
      if (setequal(levels(column), wanted)) attr(made, "contrasts") <- contrasts else warn_contrasts_dropped(name)
    }
    frame[[name]] <- made
  }
  frame
}

warn_contrasts_dropped <- function(name) {
  warning(sprintf("contrasts dropped from factor %s due to missing levels", name), call. = FALSE)
}

# The model matrix, response, prior weights and offset of a block's frame.
block_design <- function(frame, response = "numeric", contrasts = attr(frame, "contrasts_arg")) {
  terms <- attr(frame, "terms")
  # the response as model.response() gives it, without the row names it
  # would make for every row
  y <- frame[[1L]]
  if (response == "numeric") {
    if (is.factor(y)) {
      warning("using type = \"numeric\" with a factor response will be ignored", call. = FALSE)
    } else {
      storage.mode(y) <- "double"
    }
  }
  if (!is.null(attr(frame, "contrasts_option"))) {
    old <- options(contrasts = attr(frame, "contrasts_option"))
    on.exit(options(old))
  }
  X <- stats::model.matrix(terms, frame, contrasts.arg = contrasts)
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
