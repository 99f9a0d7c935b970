# One progress bar per call, of its blocks' count of steps, however many
# passes it takes.  A call of `passes` passes exactly (`exact`) gives each
# its share; otherwise `passes` is what the call expects, and each pass
# advances the bar by a share of what is left that keeps some for passes it
# did not expect; the call's end finishes the bar.
call_progress <- function(count, passes = 1, exact = TRUE) {
  state <- new.env(parent = emptyenv())
  state$pass <- 0
  state$left <- count
  list(bar = progressr::progressor(steps = count, on_exit = FALSE), state = state, count = count,
       passes = passes, exact = exact)
}

# What a pass calls for each block it has done.
pass_progress <- function(progress) {
  state <- progress$state
  state$pass <- state$pass + 1
  ahead <- progress$passes - state$pass
  share <- if (progress$exact && ahead >= 0) state$left / (ahead + 1) else state$left / (max(ahead, 0) + 2)
  state$left <- state$left - share
  bar <- progress$bar
  amount <- share / max(1, progress$count)
  function() bar(amount = amount)
}

# The bar finished: full where the call has ended well (`filled`), left
# where it stopped otherwise.
finish_progress <- function(progress, filled) {
  if (is.null(progress)) return(invisible())
  if (filled && progress$state$left > 0) progress$bar(amount = progress$state$left)
  progress$bar(type = "finish")
  invisible()
}
