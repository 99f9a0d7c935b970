# Settling the futures of a call that ends early: stopping what runs,
# waiting for or leaving what cannot be stopped, removing what batch jobs
# left behind.

# A batch job that failed keeps its registry (its folder under the future
# cache) for inspection; the error has told what there was to tell.  Only a
# future whose result the backend has taken is let go by it: one whose
# backend failed before that is still tracked, and the next plan() cancels
# it through its registry, which must then still be there.
remove_batch_registry <- function(f) {
  if (!is.null(f$result)) unlink(batch_registry(f), recursive = TRUE)
}

# A batch future's registry folder (NULL for any other future).
batch_registry <- function(f) {
  folder <- tryCatch(f$config$reg$file.dir, error = function(e) NULL)
  if (inherits(f, "BatchtoolsFuture") && is.character(folder) && length(folder) == 1) folder
}

# Futures that calls left running when they ended early, with the blocks
# they hold and why; the next call waits for them.
abandoned <- new.env(parent = emptyenv())

# Each is forgotten only once its value is in and its registry removed, so
# that a second interrupt while waiting loses none.
wait_for_abandoned <- function() {
  if (length(abandoned$futures) == 0) return(invisible())
  message(sprintf("waiting for %s of %s call, still running on the plan's workers",
                  describe_blocks(abandoned$runs), abandoned$why))
  while (length(abandoned$futures) > 0) {
    f <- abandoned$futures[[1]]
    suppressWarnings(try(future::value(f), silent = TRUE))
    remove_batch_registry(f)
    abandoned$futures <- abandoned$futures[-1]
    abandoned$runs <- abandoned$runs[-1, , drop = FALSE]
  }
  invisible()
}

describe_blocks <- function(runs) {
  spans <- ifelse(runs$first == runs$last, sprintf("%.0f", runs$first),
                  sprintf("%.0f-%.0f", runs$first, runs$last))
  paste0(if (sum(runs$last - runs$first + 1) == 1) "block " else "blocks ",
         paste(spans, collapse = ", "))
}

# On any exit but the normal one, settles the futures still out.  Running
# ones are stopped: forked ones are ended, and others cancelled, which
# interrupts their workers.  Any that a backend refuses to cancel are left
# for the next call to wait for, so that an error or an interrupt reaches
# the caller at once; only a batch job is waited for after an error, since
# its registry must go.
settle_futures <- function(futures, runs, outcome) {
  out <- which(!vapply(futures, is.null, NA))
  # one whose launch an interrupt cut short is no future's to poll (that
  # would launch it), but its batch job may be submitted
  unlaunched <- out[vapply(futures[out], function(f) identical(f$state, "created"), NA)]
  out <- setdiff(out, unlaunched)
  killed <- unlaunched[vapply(futures[unlaunched], stop_unlaunched_job, NA)]
  settled <- function(f) isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
  running <- out[!vapply(futures[out], settled, NA)]
  stopped <- killed
  for (i in running) {
    f <- futures[[i]]
    if (inherits(f, "MulticoreFuture") && is.numeric(f$job$pid)) {
      # ended at once, and then marked as cancelled: the backend forgets a
      # cancelled future when its value is asked for, but may keep one
      # whose process has not quite gone yet as running
      tools::pskill(f$job$pid, tools::SIGKILL)
      try(future::cancel(f, interrupt = FALSE), silent = TRUE)
    } else if (inherits(try(future::cancel(f, interrupt = TRUE), silent = TRUE), "try-error")) {
      next
    }
    stopped <- c(stopped, i)
  }
  left <- setdiff(running, stopped)
  if (outcome == "error") left <- left[!vapply(futures[left], inherits, NA, "BatchtoolsFuture")]
  if (length(left)) {
    abandoned$futures <- c(abandoned$futures, futures[left])
    abandoned$runs <- rbind(abandoned$runs, runs[left, , drop = FALSE])
    abandoned$why <- if (outcome == "interrupt") "an interrupted" else "a failed"
  }
  if (outcome == "interrupt" && length(stopped) + length(left) > 0) {
    note <- character()
    if (length(stopped)) note <- sprintf("%s stopped", describe_blocks(runs[sort(stopped), ]))
    if (length(left)) {
      note <- c(note, sprintf("%s still running on the plan's workers (the next call waits for them)",
                              describe_blocks(runs[left, ])))
    }
    message("interrupted: ", paste(note, collapse = "; "))
  }
  for (i in setdiff(out, left)) {
    suppressWarnings(try(future::value(futures[[i]]), silent = TRUE))
    remove_batch_registry(futures[[i]])
  }
  invisible()
}

# A batch job submitted for a future whose launch was cut short: future
# neither tracks it nor can cancel it, so it is killed through its
# backend here and its registry removed.  TRUE when there was one.
stop_unlaunched_job <- function(f) {
  if (is.null(batch_registry(f)) || is.null(f$config$jobid)) return(FALSE)
  try(future::interruptFuture(f$backend, future = f), silent = TRUE)
  unlink(batch_registry(f), recursive = TRUE)
  TRUE
}
