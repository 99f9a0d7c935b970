# Where a pass runs: readers on the plan's workers, never in the session
# that called, once per call where the call keeps a store.

test_that("readers run once per call on the workers of a parallel plan, and in the session only when sequential", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  set.seed(34)
  d <- data.frame(x = rnorm(1200), g = sample(c("a", "b"), 1200, TRUE))
  d$y <- rbinom(1200, 1, plogis(d$x))
  parts <- split(d, rep(1:6, each = 200))
  files <- vapply(seq_along(parts), function(i) tempfile(fileext = ".rds"), "")
  seen <- tempfile("pids")
  dir.create(seen)
  on.exit(unlink(c(files, seen), recursive = TRUE))
  for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
  readers <- lapply(seq_along(files), function(i) {
    function() {
      cat(i, Sys.getpid(), "\n", file = file.path(seen, basename(tempfile())))
      readRDS(files[i])
    }
  })
  runs <- function() {
    seen_runs <- do.call(rbind, lapply(list.files(seen, full.names = TRUE), function(f) scan(f, quiet = TRUE)))
    unlink(list.files(seen, full.names = TRUE))
    list(blocks = tabulate(seen_runs[, 1], length(files)), pids = seen_runs[, 2])
  }
  ref <- glm(y ~ x + g, binomial, d)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  fit <- glmBlocks(y ~ x + g, binomial, readers)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-8)
  got <- runs()
  expect_identical(got$blocks, rep(1L, length(files)))
  expect_false(Sys.getpid() %in% got$pids)
  # without the store every pass reads every block, still on the workers
  withr::with_options(list(trelmora.store = FALSE), fit <- glmBlocks(y ~ x + g, binomial, readers))
  got <- runs()
  expect_true(all(got$blocks >= fit$iter))
  expect_false(Sys.getpid() %in% got$pids)
  future::plan(future::sequential)
  glmBlocks(y ~ x + g, binomial, readers)
  got <- runs()
  expect_identical(got$blocks, rep(1L, length(files)))
  expect_identical(unique(got$pids), as.double(Sys.getpid()))
})

test_that("the session's contrasts option reaches the workers' model matrices", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  d <- data.frame(x = rnorm(600), g = sample(c("a", "b", "c"), 600, TRUE))
  d$y <- d$x + (d$g == "b") + rnorm(600)
  parts <- split(d, rep(1:3, each = 200))
  readers <- lapply(parts, function(part) function() part)
  withr::local_options(contrasts = c("contr.sum", "contr.poly"))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  fit <- lmBlocks(y ~ x + g, readers)
  expect_identical(names(coef(fit)), names(coef(lm(y ~ x + g, d))))
  expect_equal(coef(fit), coef(lm(y ~ x + g, d)), tolerance = 1e-10)
})

test_that("a pass on workers that have just loaded the package teaches nothing of what the plan's futures cost", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  seen <- trelmora:::plans_seen
  key <- trelmora:::plan_key(trelmora:::plan_shape())
  rm(list = intersect(key, ls(seen)), envir = seen)
  readers <- lapply(1:4, function(i) function() matrix(i + seq_len(200) / 7, 50))
  crossprodBlocks(readers)
  # their start-up once made later passes stay in the session
  expect_null(seen[[key]])
  crossprodBlocks(readers)
  expect_true(seen[[key]]$per_future > 0)
  # such workers keep what a pass frees for the next (glibc's allocator
  # here); the session, and forks of it, keep their allocator as it was
  kept <- function() future::value(future::future(trelmora:::process$kept, packages = "trelmora"))
  taken <- kept()
  expect_false(is.null(taken))
  # a sanitizer's allocator takes no policy
  if (Sys.info()[["sysname"]] == "Linux" && !nzchar(Sys.getenv("TRELMORA_SANITIZED"))) expect_true(taken)
  expect_null(trelmora:::process$kept)
  future::plan(future::multicore, workers = 2)
  crossprodBlocks(readers)
  expect_null(kept())
})

test_that("a pass goes where its measured costs say", {
  plan <- list(per_future = 0.03, inflation = 1)
  cases <- list(
    list("nothing seen: the plan's futures", list(), plan, 0, Inf),
    list("block 1's estimate below what futures cost", list(session = 0.05, estimated = TRUE), plan, 0, 0),
    list("a dear pass: as many futures as pay", list(session = 2, estimated = TRUE), plan, 0, 4),
    list("a middling pass: fewer futures", list(session = 0.2), plan, 0, 3),
    list("a middling pass, and forks that cost the session's next pass more than they save",
         list(session = 0.2), c(plan, penalty = 0.05), 0, 0),
    list("the rows' shipping outweighs the workers", list(session = 2), plan, 5, 0),
    list("dear futures on this plan", list(session = 0.2), list(per_future = 0.5, inflation = 1), 0, 0),
    list("workers slower than the session", list(session = 0.5), list(per_future = 0.01, inflation = 4), 0, 0),
    list("only the workers' time seen", list(work = 2), plan, 0, 4),
    list("both seen, futures faster", list(session = 0.5, futures = 0.2, runs = 3), plan, 0, 3),
    list("both seen, session faster", list(session = 0.2, futures = 0.5, runs = 4), plan, 0, 0),
    list("session only estimated: measured first", list(session = 0.5, futures = 0.2, runs = 4, estimated = TRUE),
         plan, 0, 0),
    list("session estimated and faster", list(session = 0.4, futures = 0.5, runs = 4, estimated = TRUE), plan, 0, 0),
    list("from forks, the session where it pays back what they cost it",
         list(session = 0.2, futures = 0.35, runs = 4, penalty = 0.1, last = "futures"), plan, 0, 0),
    list("from forks, staying where leaving them costs more than it saves",
         list(session = 0.3, futures = 0.35, runs = 4, penalty = 0.1, last = "futures"), plan, 0, 4),
    list("from the session, faster forks whatever they cost its next pass",
         list(session = 0.3, futures = 0.2, runs = 4, penalty = 0.2, last = "session"), plan, 0, 4))
  for (case in cases) {
    expect_identical(trelmora:::placement(case[[2]], case[[3]], 4, case[[4]]), case[[5]], label = case[[1]])
  }
})

test_that("held rows cost their shipping, or the store's writing at the rate learnt and its reading", {
  speed <- trelmora:::store_speed
  old <- speed$write
  on.exit(assign("write", old, envir = speed))
  rm(list = intersect("write", ls(speed)), envir = speed)
  held <- function(state, written = c(FALSE, FALSE)) {
    list(source = list(sides = list(x = list(kind = "rows", row_bytes = 1e6, matrix = matrix(0, 1000, 1)))),
         stores = if (!is.null(state)) list(x = list(state = state)), written = written)
  }
  ship <- trelmora:::shipping_seconds
  # 1 GB: serialized at 0.4 GB/s; else written at 1 GB/s until learnt, and
  # read back on 4 workers at 1 GB/s each
  expect_equal(ship(held(NULL), 4), 2.5)
  expect_equal(ship(held("held"), 4), 1.25)
  expect_equal(ship(held("held", c(TRUE, FALSE)), 4), 0.75)
  expect_equal(ship(held("stored"), 4), 0.25)
  trelmora:::remember_store_write(1e9, 4)
  expect_equal(ship(held("held"), 4), 4.25)
  # each reading averaged with what was known: (0.25 + 1) / 2 GB/s
  trelmora:::remember_store_write(1e9, 1)
  expect_equal(ship(held("held"), 4), 1 / 0.625 + 0.25)
  # too little written to tell
  trelmora:::remember_store_write(1e5, 1)
  expect_equal(ship(held("held"), 4), 1 / 0.625 + 0.25)
})

test_that("a session's cost estimated from block 1 is measured again with block 1, not with a whole pass", {
  skip_on_cran()  # starts workers: left to the suite's own runner
  A <- matrix(rnorm(8000), 800)
  with_plan(future::multisession, workers = 2, {
    prepared <- new.env(parent = emptyenv())
    on.exit(trelmora:::close_blocks(prepared))
    trelmora:::prepare_blocks(prepared, A, block_rows = 100)
    # futures far cheaper than block 1's first estimate of a pass here: a
    # whole pass here to check that estimate would cost what it is to save
    prepared$costs$crossprod <- list(session = 10, estimated = TRUE, futures = 1e-6, runs = 2, work = 1e-6,
                                     last = "futures")
    expect_equal(trelmora:::run_pass(prepared, "crossprod"), crossprod(A))
    cost <- prepared$costs$crossprod
    expect_identical(cost$last, "futures")
    expect_false(cost$estimated)
    expect_lt(cost$session, 10)
  })
})
