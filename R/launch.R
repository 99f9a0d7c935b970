# Launching a run as a future: the run's job, the reduction's name and the
# progressor as globals, with readers' own globals and packages.

# The run travels inside a list: a function given as a global of its own has
# the variables of its environment that share a name with a base function
# (such as `file`) replaced by that function.  The run's function is looked
# up where the future runs: shipped as a global, it would double each
# future's latency.  The future is made lazy, so that the caller knows it
# before it is launched (see launch_future()).
run_future <- function(job, reduction_name, progress, readers_globals) {
  # names that no reader's own global is likely to share
  globals <- list(.trelmora_job = list(job), .trelmora_reduction = reduction_name,
                  .trelmora_progress = progress)
  packages <- unique(c("trelmora", job$packages))
  for (name in names(job$sides)) {
    side <- job$sides[[name]]
    if (side$kind != "functions") next
    found <- readers_globals(side$blocks, paste(name, side$first, length(side$blocks)))
    globals <- c(globals, found$globals[setdiff(names(found$globals), names(globals))])
    packages <- unique(c(packages, found$packages))
  }
  label <- sprintf("trelmora-blocks-%.0f-%.0f", job$first, job$last)
  launch_errors(job$first, future::future(
    utils::getFromNamespace("run_blocks", "trelmora")(
      .trelmora_job[[1L]], .trelmora_reduction, .trelmora_progress),
    globals = globals, packages = packages, seed = NULL, label = label, lazy = TRUE))
}

# Launches a future that run_future() made.  Under a plan that evaluates
# in this session the future is the run itself, and an interrupt must reach
# it; any other is launched with interrupts held off, so that no message to
# a worker is cut short.  Even then a backend may be interrupted while it
# sleeps (R's Sys.sleep() does not wait for suspended interrupts): a batch
# job may then be submitted while its future still says "created", which
# settle_futures() knows.
launch_future <- function(f, first, in_session) {
  launch <- function() launch_errors(first, future::run(f))
  if (in_session) launch() else suspendInterrupts(launch())
  invisible(f)
}

launch_errors <- function(first, expr) {
  tryCatch(
    expr,
    # already named (a worker that failed while the future was launched)
    trelmora_block_error = function(e) stop(e),
    FutureError = function(e) stop(worker_failed(first, e)),
    error = function(e) {
      stop(block_error(first, sprintf("block %.0f: its future could not be launched: %s",
                                      first, conditionMessage(e)), e))
    }
  )
}

# The future's own globals, defined where it runs.
utils::globalVariables(c(".trelmora_job", ".trelmora_reduction", ".trelmora_progress"))

# A function that gives the globals that readers take from the global
# environment, and the packages of what they call; what their own
# environments hold travels with them.  Readers made alike have the same
# globals, so each kind is looked up once per call (see reader_kind()), and
# each run's readers (named by `run`) are looked at once per call, not on
# every pass.
readers_globals_finder <- function() {
  kinds <- character()
  found_by_kind <- list()
  found_by_run <- new.env(parent = emptyenv())
  function(readers, run = NULL) {
    if (!is.null(run) && !is.null(found_by_run[[run]])) return(found_by_run[[run]])
    globals <- list()
    packages <- character()
    for (reader in readers) {
      if (!is.function(reader) || is.primitive(reader)) next
      key <- reader_kind(reader)
      at <- match(key, kinds)
      if (is.na(at)) {
        found <- function_globals(reader)
        kinds <<- c(kinds, key)
        found_by_kind[[length(kinds)]] <<- found
      } else {
        found <- found_by_kind[[at]]
      }
      globals[names(found$globals)] <- found$globals
      packages <- union(packages, found$packages)
    }
    found <- list(globals = globals, packages = packages)
    if (!is.null(run)) assign(run, found, envir = found_by_run)
    found
  }
}

# What a reader's globals depend on: its code, the names in its own
# environments and, for those that hold functions, the same of each of them
# (two readers of one factory that close over different functions need
# different globals), and the environment its own ones hang from.  Values
# that are not functions add no globals, so two readers that differ only in
# them (a file name, an index) are of one kind.
reader_kind <- function(reader, depth = 0) {
  env <- environment(reader)
  own <- character()
  while (!is.null(env) && !identical(env, globalenv()) && !identical(env, emptyenv()) && !isNamespace(env)) {
    names <- sort(ls(env, all.names = TRUE))
    own <- c(own, "|", names)
    for (name in names) {
      value <- tryCatch(get(name, envir = env, inherits = FALSE), error = function(e) NULL)
      if (is.function(value) && !is.primitive(value) && !identical(value, reader)) {
        own <- c(own, if (depth < 4) reader_kind(value, depth + 1) else format(environment(value)))
      }
    }
    env <- parent.env(env)
  }
  paste(c(deparse(args(reader)), deparse(body(reader)), own, format(env)), collapse = "\n")
}

# The globals of a function of the user's (a reader, a family's function, a
# na.action) that its own environments do not hold, and their packages.
function_globals <- function(reader) {
  env <- new.env(parent = globalenv())
  env$reader <- reader
  # no limit on their size here: future() applies its own where the plan
  # ships globals, and names the block when it refuses
  found <- future::getGlobalsAndPackages(quote(reader()), envir = env, globals = TRUE, maxSize = +Inf)
  own <- vapply(names(found$globals), in_own_environment, NA, environment(reader))
  list(globals = as.list(found$globals[names(found$globals) != "reader" & !own]),
       packages = found$packages)
}

# A function of the user's that workers run (a na.action, a family's): the
# values it takes from the global environment, which a worker's does not
# hold, put in an environment of its own between it and its own (as the
# formula's are), and the packages it needs.  A package's function travels
# as it is.
carrying_globals <- function(f) {
  none <- list(f = f, packages = character())
  if (!is.function(f) || is.primitive(f) || isNamespace(topenv(environment(f)))) return(none)
  found <- function_globals(f)
  if (length(found$globals) > 0) {
    own <- new.env(parent = environment(f))
    for (name in names(found$globals)) assign(name, found$globals[[name]], envir = own)
    environment(f) <- own
  }
  list(f = f, packages = found$packages)
}

# Whether `name` is found in `env` or its parents below the global
# environment (or a namespace): the part of a closure that travels with it.
in_own_environment <- function(name, env) {
  while (!identical(env, globalenv()) && !identical(env, emptyenv()) && !isNamespace(env)) {
    if (exists(name, envir = env, inherits = FALSE)) return(TRUE)
    env <- parent.env(env)
  }
  FALSE
}
