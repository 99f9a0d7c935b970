# Interrupts crossprodBlocks() in a child R process, as Ctrl-C would, once
# its readers have started under the plan that `plan_code` sets, then makes
# one more call that needs both of the plan's workers; returns what the
# child saw.  The readers wait for a file that appears only once the child
# is done (or has failed to finish in a minute; a reader gives up after
# two), so a reader left running keeps its worker busy and the next call
# waits: that shows in `again_took`.  They wait busily: R's Sys.sleep() can
# be interrupted even where interrupts are held off, and would hide a run
# that holds them off.  With
# `replan`, the plan is set once more before that call.  `left_running`, if
# given, is called once the child is done and before the readers are let
# go; what it gives is `$left_running`.  `patience`: the seconds the child
# has to start its readers, and again to end (a batch scheduler's jobs
# take seconds each to start, the more on a loaded machine; below the
# readers' two minutes, so that one left running still shows).  The child's SIGINT is set back to
# its default first: a shell's background job ignores it, and R then never
# hears it.
interrupt_in_child <- function(plan_code, replan = FALSE, left_running = NULL, patience = 60) {
  files <- tempfile(c("interrupt-pid", "interrupt-started", "interrupt-result", "interrupt-log",
                      "interrupt-release"))
  # the release file stays (with this session's temporary folder), so that
  # a reader left running sees it
  on.exit(unlink(files[-5]))
  on.exit(file.create(files[5]), add = TRUE, after = FALSE)
  script <- tempfile("interrupt", fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressMessages(library(trelmora))",
    "args <- commandArgs(TRUE)",
    "eval(parse(text = args[3]))",
    "crossprodBlocks(list(function() matrix(1, 1, 1)))  # the workers are up",
    "started <- args[2]",
    "release <- args[5]",
    "readers <- lapply(1:4, function(i) {",
    "  function() {",
    "    file.create(started)",
    "    # and a reader that nothing stops still ends, in two minutes",
    "    ends <- Sys.time() + 120",
    "    while (!file.exists(release) && Sys.time() < ends) for (k in 1:1e5) NULL",
    "    matrix(1, 2, 2)",
    "  }",
    "})",
    "notes <- character()",
    "noted <- function(m) { notes <<- c(notes, conditionMessage(m)); invokeRestart('muffleMessage') }",
    "writeLines(as.character(Sys.getpid()), args[1])",
    "got <- withCallingHandlers(tryCatch(crossprodBlocks(readers), interrupt = function(i) 'interrupted'),",
    "                           message = noted)",
    "returned <- as.numeric(Sys.time())",
    "children <- Filter(function(status) any(status == paste0('PPid:\\t', Sys.getpid())),",
    "  lapply(Sys.glob('/proc/[0-9]*/status'),",
    "         function(f) tryCatch(suppressWarnings(readLines(f)), error = function(e) '')))",
    "children <- vapply(children, function(status) sub('^Name:\\t', '', status[1]), '')",
    "first_notes <- notes",
    "notes <- character()",
    if (replan) "eval(parse(text = args[3]))",
    "began <- Sys.time()",
    "again <- withCallingHandlers(crossprodBlocks(rep(list(function() matrix(2, 1, 1)), 2), scheduling = Inf),",
    "                             message = noted)",
    "again_took <- as.numeric(Sys.time() - began, units = 'secs')",
    "saveRDS(list(got = got, returned = returned, notes = first_notes, children = children,",
    "             again = again[[1]], again_notes = notes, again_took = again_took), paste0(args[4], '.part'))",
    "file.rename(paste0(args[4], '.part'), args[4])"), script)
  system2("env", c("--default-signal=INT", shQuote(file.path(R.home("bin"), "Rscript")), "--vanilla",
                   shQuote(script), shQuote(files[1:2]), shQuote(plan_code), shQuote(files[3]),
                   shQuote(files[5])),
          stdout = files[4], stderr = files[4], wait = FALSE,
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))))
  for (wait in seq_len(10 * patience)) if (!file.exists(files[2])) Sys.sleep(0.1)
  if (!file.exists(files[2])) stop("the readers never started: ", paste(readLines(files[4]), collapse = "\n"))
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(readLines(files[1])), tools::SIGINT)
  for (wait in seq_len(10 * patience)) if (!file.exists(files[3])) Sys.sleep(0.1)
  if (!file.exists(files[3])) stop("the child gave no result: ", paste(readLines(files[4]), collapse = "\n"))
  seen <- readRDS(files[3])
  if (!is.null(left_running)) seen$left_running <- left_running()
  seen$returned <- seen$returned - sent  # seconds from the interrupt to the caller's handler
  seen
}
