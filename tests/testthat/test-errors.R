entry_points <- list(crossprodRcpp = crossprodRcpp, getEigenValuesRcpp = getEigenValuesRcpp)

wrong_type <- list(integer = 1:4, integer_matrix = matrix(1:4, 2), logical = TRUE,
                   complex = 1 + 0i, raw = as.raw(1:3), factor = factor("a"))
not_compatible <- list(character = "a", character_matrix = matrix("a", 2, 2),
                       list = list(1), data_frame = data.frame(x = 1), null = NULL,
                       fun = sum, env = globalenv(), symbol = quote(x),
                       call = quote(f(x)))

test_that("arguments of other types are refused with their exact classes and messages", {
  for (f in names(entry_points)) {
    for (arg in names(wrong_type)) {
      expect_cpp_error(entry_points[[f]](wrong_type[[arg]]), "std::invalid_argument",
                       "Wrong R type for mapped matrix")
    }
    for (arg in names(not_compatible)) {
      expect_cpp_error(entry_points[[f]](not_compatible[[arg]]), "Rcpp::not_compatible",
                       "not compatible with requested type")
    }
  }
})

test_that("handlers for each class receive the condition itself", {
  for (cls in cpp_error_classes("std::invalid_argument")) {
    handler <- setNames(list(identity), cls)
    got <- do.call(tryCatch, c(list(quote(crossprodRcpp(1L))), handler))
    expect_s3_class(got, cls)
    expect_identical(got$message, "Wrong R type for mapped matrix")
  }
  caught <- tryCatch(getEigenValuesRcpp("x"), "Rcpp::not_compatible" = function(c) "caught")
  expect_identical(caught, "caught")
})

test_that("stop, sys.calls and simpleError are resolved from the global environment", {
  seen <- character()
  assign("stop", function(...) {
    seen <<- c(seen, "stop")
    base::stop(...)
  }, envir = globalenv())
  assign("sys.calls", function() {
    seen <<- c(seen, "sys.calls")
    base::sys.calls()
  }, envir = globalenv())
  on.exit(rm("stop", "sys.calls", envir = globalenv()))
  expect_cpp_error(crossprodRcpp("a"), "Rcpp::not_compatible", "not compatible with requested type")
  expect_identical(sort(seen), c("stop", "sys.calls"))
})

test_that("the condition's call is the last call sys.calls() gives in the global environment", {
  # eval() in the global environment is the innermost frame evaluating there,
  # however the suite was started (source() adds frames of its own).
  err <- eval(quote(tryCatch(crossprodRcpp(NULL), error = identity)), globalenv())
  expect_identical(err$call,
                   quote(eval(quote(tryCatch(crossprodRcpp(NULL), error = identity)), globalenv())))
  expect_null(err$cppstack)
  # A child R process calls from its top level, where that list is empty.
  top_level_call <- run_in_child(function(probe) {
    err <- tryCatch(trelmora::crossprodRcpp(NULL), error = identity)
    list(class = class(err), call = err$call, message = conditionMessage(err))
  })
  expect_identical(top_level_call, list(
    class = cpp_error_classes("Rcpp::not_compatible"), call = NULL,
    message = "not compatible with requested type"))
})

test_that("an R error while the condition is built reaches the caller as that error", {
  assign("sys.calls", function() base::stop("sys.calls refused"), envir = globalenv())
  on.exit(rm("sys.calls", envir = globalenv()))
  err <- tryCatch(crossprodRcpp(list()), error = identity)
  expect_identical(conditionMessage(err), "sys.calls refused")
  rm("sys.calls", envir = globalenv())
  on.exit()
  # and the package goes on working
  expect_identical(crossprodRcpp(2)[[1]], matrix(4, 1, 1))
})

test_that("a complex argument's coercion warning surfaces as R's own", {
  expect_warning(expect_error(crossprodRcpp(1i), class = "std::invalid_argument"),
                 "imaginary parts discarded")
  old <- options(warn = 2)
  on.exit(options(old))
  err <- tryCatch(crossprodRcpp(1i), error = identity)
  expect_match(conditionMessage(err), "imaginary parts discarded")
  expect_false(inherits(err, "C++Error"))
})

test_that("exceptions not derived from std::exception give 'c++ exception (unknown reason)'", {
  probe <- boundary_probe()
  err <- tryCatch(probe("probe_throw_int", 1), error = identity)
  expect_identical(conditionMessage(err), "c++ exception (unknown reason)")
  expect_false(inherits(err, "try-error"))
  expect_false(inherits(err, "C++Error"))
})

test_that("an R error while the try-error is built reaches the caller as that error", {
  probe <- boundary_probe()
  assign("simpleError", function(...) base::stop("simpleError refused"), envir = globalenv())
  on.exit(rm("simpleError", envir = globalenv()))
  err <- tryCatch(probe("probe_throw_int", 1), error = identity)
  expect_identical(conditionMessage(err), "simpleError refused")
})

test_that("an interrupt exception becomes R's interrupt, with no condition built", {
  probe <- boundary_probe()
  assign("stop", function(...) base::stop("stop must not be called"), envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  got <- tryCatch(probe("probe_throw_interrupt", 1),
                  interrupt = function(c) "interrupted", error = conditionMessage)
  expect_identical(got, "interrupted")
})

test_that("other standard exceptions carry their own type name", {
  probe <- boundary_probe()
  expect_cpp_error(probe("probe_throw_runtime_error", 1), "std::runtime_error", "probe failure")
  expect_cpp_error(probe("probe_fail_after_hold", 1), "std::runtime_error", "failed after hold")
})

test_that("an R error inside a call unwinds the C++ frames and reaches R unchanged", {
  probe <- boundary_probe()
  err <- tryCatch(probe("probe_r_error", 1), error = identity)
  expect_identical(conditionMessage(err), "R error inside the call")
  expect_false(inherits(err, "C++Error"))
})

test_that("every failure leaves the RNG scope", {
  probe <- boundary_probe()
  set.seed(42)
  second_draw <- runif(2)[2]
  for (how in c(1, 2, 3)) {
    set.seed(42)
    try(probe("probe_draw_then_fail", how), silent = TRUE)
    expect_identical(runif(1), second_draw, label = paste("failure", how))
  }
})

test_that("a dim that does not match the data is refused before any kernel runs", {
  cases <- list(list(c(3000, 3000), "dims [3000 x 3000] do not match the length of object [6]"),
                list(c(3, 3), "dims [3 x 3] do not match the length of object [6]"),
                list(c(1, 5), "dims [1 x 5] do not match the length of object [6]"),
                list(c(-2, -3), "dims [-2 x -3] do not match the length of object [6]"),
                list(c(NA, 3), "dims [NA x 3] do not match the length of object [6]"))
  refusal <- function(message) {
    list(class = cpp_error_classes("std::invalid_argument"), message = message)
  }
  got <- run_in_child(call_with_forged_dims, c(lapply(cases, `[[`, 1), list(c(3, 2))))
  for (i in seq_along(cases)) {
    expect_identical(got[[i]], list(refusal(cases[[i]][[2]]), refusal(cases[[i]][[2]])),
                     label = paste(cases[[i]][[1]], collapse = " x "))
  }
  # a consistent rewrite is an ordinary 3 x 2 matrix
  consistent <- got[[length(cases) + 1]]
  expect_identical(consistent[[1]][[1]], unname(crossprod(matrix(1:6 + 0, 3))))
  expect_identical(consistent[[2]]$message, "non-square matrix: 3 x 2")
})

test_that("a failure is an error even when stop() is masked and returns", {
  probe <- boundary_probe()
  assign("stop", function(...) NULL, envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_cpp_error(crossprodRcpp("a"), "Rcpp::not_compatible", "not compatible with requested type")
  expect_cpp_error(getEigenValuesRcpp(matrix(1, 2, 3)), "std::invalid_argument",
                   "non-square matrix: 2 x 3")
  expect_cpp_error(crossprodRcpp(matrix(0, 0, .Machine$integer.max)), "std::bad_alloc",
                   "std::bad_alloc")
  expect_error(probe("probe_throw_int", 1), "c++ exception (unknown reason)", fixed = TRUE)
})
