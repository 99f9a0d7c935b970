# Blocks of `A` in each of the three forms, four blocks of unequal size (and
# the matrix once more in many blocks, so that futures hold runs of them);
# the functions read theirs from files, removed when the calling test ends.
block_forms <- function(A) {
  cuts <- list(1:1000, 1001:2500, 2501:2600, 2601:nrow(A))
  pieces <- lapply(cuts, function(rows) A[rows, , drop = FALSE])
  files <- vapply(seq_along(pieces), function(i) tempfile(fileext = ".bin"), "")
  for (i in seq_along(pieces)) writeBin(as.vector(pieces[[i]]), files[i])
  withr::defer(unlink(files), envir = parent.frame())
  readers <- lapply(seq_along(pieces), function(i) raw_reader(files[i], length(cuts[[i]]), ncol(A)))
  list(matrix = list(A, 1500), many = list(A, 250), list = list(pieces, NULL),
       functions = list(readers, NULL))
}

with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old))
  code
}

run_forms <- function(forms) {
  lapply(forms, function(form) crossprodBlocks(form[[1]], block_rows = form[[2]]))
}

# The plans the blocks run under, each a function that sets it and returns
# the plan it replaced.  Worker counts differ, so that futures group the
# blocks differently.
plans <- list(
  "multisession, 2 workers" = function() future::plan(future::multisession, workers = 2),
  "multisession, 3 workers" = function() future::plan(future::multisession, workers = 3),
  "multicore, 2 workers" = function() future::plan(future::multicore, workers = 2),
  "multicore, 5 workers" = function() future::plan(future::multicore, workers = 5),
  cluster = function() future::plan(future::cluster, workers = c("localhost", "localhost")),
  batchtools_local = function() future::plan(future.batchtools::batchtools_local)
)
# make slurm runs these tests on a cluster of its own, with future.batchtools'
# stock template as the only plan (the others are make test's), and of the
# tests only those that run every plan or name the Slurm plan: the others
# are make test's too, on the same build
slurm_cluster <- Sys.getenv("TRELMORA_TEST_SLURM") == "true"
if (slurm_cluster) {
  plans <- list(batchtools_slurm = function() future::plan(future.batchtools::batchtools_slurm))
  test_that <- function(desc, code) {
    code <- substitute(code)
    if (runs_every_plan(code) || grepl("batchtools_slurm", paste(deparse(code), collapse = "\n"), fixed = TRUE)) {
      do.call(testthat::test_that, list(desc, code), envir = parent.frame())
    }
  }
}

# Whether `code` calls under_plans() on every plan (without names of its own).
runs_every_plan <- function(code) {
  if (!is.call(code)) return(FALSE)
  if (identical(code[[1]], as.name("under_plans")) && length(code) == 2) return(TRUE)
  any(vapply(as.list(code)[-1], function(part) !missing(part) && runs_every_plan(part), NA))
}
# make future-current runs them with today's future from CRAN, and
# future.mirai's low-latency workers among the plans
if (Sys.getenv("TRELMORA_TEST_MIRAI") == "true") {
  # future.mirai comes from CRAN in that target only (Debian has none)
  plans$mirai_multisession <- function() {
    mirai_multisession <- getExportedValue("future.mirai", "mirai_multisession")
    future::plan(mirai_multisession, workers = 2)
  }
}

# Runs `code` under each plan with the numeric cores its workers run, and
# returns the values by plan name.
under_plans <- function(code, plan_names = names(plans)) {
  code <- substitute(code)
  frame <- parent.frame()
  # the scheduler backend keeps a folder per session: out of the tests' folder
  withr::local_options(future.cache.path = file.path(tempdir(), "future-cache"))
  lapply(setNames(nm = plan_names), function(name) {
    old <- plans[[name]]()
    on.exit(future::plan(old))
    cores <- future::value(future::future(trelmora:::numeric_cores_name(), packages = "trelmora"))
    list(cores = cores, value = eval(code, frame))
  })
}

# Compares what each plan gave with the sequential reference: bit for bit
# where the workers run this session's numeric cores, within rounding where
# they run another build (this session emulating an older CPU, say).
expect_same_under_plans <- function(got, reference) {
  for (name in names(got)) {
    if (identical(got[[name]]$cores, trelmora:::numeric_cores_name())) {
      expect_identical(got[[name]]$value, reference, label = name)
    } else {
      expect_equal(got[[name]]$value, reference, tolerance = 1e-12, label = name)
    }
  }
}

# Sums the blocks of `A` (block_rows rows each) in `futures` runs, through
# the engine itself, in this session.
sum_in_runs <- function(A, block_rows, futures) {
  with_plan(future::sequential, trelmora:::reduce_blocks(A, block_rows, "crossprod", futures = futures))
}
