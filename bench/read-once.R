# make bench-read-once: the calls that read their blocks once, each row a
# fresh R process (so that no row inherits another's workers or heap):
#   * glmBlocks() logistic 1e6 x 20 from 16 CSV files, read by
#     data.table's fread() (one thread a reader) and by utils::read.csv();
#   * prcompBlocks() of 20,000 x 3,000 from 16 CSV files read by fread();
#   * glmBlocks() logistic 4e6 x 20 and lmBlocks() of 1e7 x 40, each from 16
#     RDS files (saveRDS() uncompressed);
#   * held in the session: crossprodBlocks() of 2e5 x 1000 on socket
#     workers against one crossprodRcpp() call, covBlocks() of 2e6 x 200 on
#     8 forks, prcompBlocks() of 100,000 x 3,000 on 4 workers;
# on sequential, multicore, multisession and mirai_multisession plans, with
# each reader's runs counted (runs a block per call).  Where the library
# named by BENCH_BEFORE holds a build from before the store, the rows from
# files run on it too, so that a row's speed-up is measured, not recalled.
# Usage: Rscript -e "source('bench/read-once.R')" [ROWS] (a regular expression over the
# rows' names; all by default).  R_LIBS decides the build; the data are
# made once under BENCH_DATA (a temporary folder by default).
args <- commandArgs(TRUE)
child <- length(args) >= 1 && args[1] == "--row"

plan_of <- function(name) {
  parts <- strsplit(name, " ")[[1]]
  workers <- if (length(parts) > 1) as.integer(parts[2]) else 1L
  switch(parts[1],
         sequential = future::plan(future::sequential),
         multicore = future::plan(future::multicore, workers = workers),
         multisession = future::plan(future::multisession, workers = workers),
         mirai = future::plan(future.mirai::mirai_multisession, workers = workers))
}

if (child) {
  # --row NAME PLAN REPS DATA: one row, printed as "seconds runs passes"
  suppressMessages(library(trelmora))
  row <- args[2]
  plan <- args[3]
  reps <- as.integer(args[4])
  data <- args[5]
  marks <- file.path(tempdir(), "runs")
  dir.create(marks)
  # a reader leaves a mark file a run
  counted <- function(files, read) {
    lapply(files, function(file) {
      force(file)
      function() {
        file.create(file.path(marks, basename(tempfile())))
        read(file)
      }
    })
  }
  listed <- function(pattern) sort(list.files(data, pattern, full.names = TRUE))
  fread1 <- function(file) data.table::fread(file, nThread = 1, showProgress = FALSE)
  rhs19 <- paste(paste0("x", 1:19), collapse = " + ")
  logistic <- stats::as.formula(paste("b ~", rhs19))
  held <- function(rows, cols) {
    set.seed(3)
    matrix(rnorm(rows * cols), rows)
  }
  call <- switch(row,
    "glm 1e6 x 20, fread()" = {
      readers <- counted(listed("^glm-.*csv$"), function(f) as.data.frame(fread1(f)))
      function() glmBlocks(logistic, binomial, readers)
    },
    "glm 1e6 x 20, read.csv()" = {
      readers <- counted(listed("^glm-.*csv$"), utils::read.csv)
      function() glmBlocks(logistic, binomial, readers)
    },
    "prcomp 20,000 x 3,000, fread()" = {
      readers <- counted(listed("^pca-.*csv$"), function(f) as.matrix(fread1(f)))
      function() prcompBlocks(readers, k = 10)
    },
    "glm 4e6 x 20, readRDS()" = {
      readers <- counted(listed("^glm4-.*rds$"), readRDS)
      function() glmBlocks(logistic, binomial, readers)
    },
    "lm 1e7 x 40, readRDS()" = {
      linear <- stats::as.formula(paste("y ~", paste(paste0("x", 1:39), collapse = " + ")))
      readers <- counted(listed("^lm-.*rds$"), readRDS)
      function() lmBlocks(linear, readers)
    },
    "crossprod held 2e5 x 1000" = {
      A <- held(2e5, 1000)
      if (plan == "one crossprodRcpp() call") function() crossprodRcpp(A) else function() crossprodBlocks(A)
    },
    "cov held 2e6 x 200" = {
      A <- held(2e6, 200)
      function() covBlocks(A)
    },
    "prcomp held 100,000 x 3,000" = {
      A <- held(1e5, 3000) * rep(1 / sqrt(seq_len(3000)), each = 1e5)
      function() prcompBlocks(A, k = 10)
    })
  if (plan == "one crossprodRcpp() call") plan <- "sequential"
  plan_of(plan)
  # the workers are up before the clock starts
  invisible(crossprodBlocks(list(function() matrix(1, 1, 1), function() matrix(1, 1, 1))))
  unlink(list.files(marks, full.names = TRUE))
  passes <- NA
  times <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    t <- proc.time()[["elapsed"]]
    got <- call()
    if (is.list(got) && !is.null(got$passes)) passes <<- got$passes
    if (is.list(got) && !is.null(got$iter)) passes <<- got$iter
    proc.time()[["elapsed"]] - t
  }, 0)
  blocks <- if (grepl("held", row)) NA else 16
  runs <- length(list.files(marks)) / reps / blocks
  future::plan(future::sequential)
  cat(sprintf("%.3f %.3f %.3f %s\n", min(times), max(times), runs, passes))
  quit(save = "no")
}

# The driver: makes the files, then runs each row in a child.
rows_wanted <- if (length(args) >= 1) args[1] else "."
data <- Sys.getenv("BENCH_DATA", file.path(tempdir(), "read-once"))
dir.create(data, showWarnings = FALSE, recursive = TRUE)
before <- Sys.getenv("BENCH_BEFORE")
libs <- Sys.getenv("R_LIBS")
cat(sprintf("cores: %d; numeric cores: %s; future %s; future.mirai %s; data.table %s\n",
            parallel::detectCores(),
            suppressMessages(trelmora:::numeric_cores_name()), packageVersion("future"),
            packageVersion("future.mirai"), packageVersion("data.table")))
write_parts <- function(prefix, ext, n, make, write) {
  files <- file.path(data, sprintf("%s-%02d.%s", prefix, 1:16, ext))
  if (all(file.exists(files))) return(invisible())
  cuts <- round(seq(0, n, length.out = 17))
  for (i in 1:16) write(make(cuts[i + 1] - cuts[i]), files[i])
}
set.seed(1)
beta19 <- rnorm(19, sd = 0.2)
glm_part <- function(rows) {
  X <- matrix(rnorm(rows * 19), rows, dimnames = list(NULL, paste0("x", 1:19)))
  d <- as.data.frame(X)
  d$b <- rbinom(rows, 1, plogis(drop(X %*% beta19)))
  d
}
csv <- function(d, file) data.table::fwrite(d, file)
write_parts("glm", "csv", 1e6, glm_part, csv)
write_parts("pca", "csv", 2e4, function(rows) {
  as.data.frame(matrix(rnorm(rows * 3000), rows) * rep(1 / sqrt(seq_len(3000)), each = rows))
}, csv)
rds <- function(d, file) saveRDS(d, file, compress = FALSE)
write_parts("glm4", "rds", 4e6, glm_part, rds)
beta39 <- rnorm(39, sd = 0.1)
write_parts("lm", "rds", 1e7, function(rows) {
  X <- matrix(rnorm(rows * 39), rows, dimnames = list(NULL, paste0("x", 1:39)))
  d <- as.data.frame(X)
  d$y <- drop(X %*% beta39) + rnorm(rows)
  d
}, rds)

plans4 <- c("sequential", "multicore 4", "multisession 4", "mirai 4")
plans8 <- c("sequential", "multicore 8", "multisession 8", "mirai 8")
# row, plans, runs a plan, whether the build before the store runs it too
table <- list(
  list("glm 1e6 x 20, fread()", plans4, 3, TRUE),
  list("glm 1e6 x 20, read.csv()", c("sequential", "multicore 4", "mirai 4"), 1, "mirai 4"),
  list("prcomp 20,000 x 3,000, fread()", c("sequential", "multicore 4", "mirai 4"), 1, TRUE),
  list("glm 4e6 x 20, readRDS()", plans4, 1, FALSE),
  list("lm 1e7 x 40, readRDS()", plans8, 1, "sequential"),
  list("crossprod held 2e5 x 1000", c("one crossprodRcpp() call", "multisession 4", "mirai 4"), 3, FALSE),
  list("cov held 2e6 x 200", c("sequential", "multicore 8"), 3, FALSE),
  list("prcomp held 100,000 x 3,000", c("sequential", "multicore 4", "mirai 4"), 1, FALSE))
run_row <- function(lib, row, plan, reps) {
  # source()d: a fork that exits could move the offset of a script still read
  out <- system2("Rscript", c("--vanilla", "-e", shQuote("source('bench/read-once.R')"), "--row",
                              shQuote(row), shQuote(plan), reps, shQuote(data)),
                 stdout = TRUE, env = paste0("R_LIBS=", lib))
  suppressWarnings(as.numeric(strsplit(out[length(out)], " ")[[1]]))  # "NA" where a row has no count
}
cat(sprintf("%-32s %-26s %-7s %8s %8s %6s %6s %10s\n", "row", "plan", "build", "min s", "max s", "runs",
            "passes", "x sequential"))
for (entry in table) {
  row <- entry[[1]]
  if (!grepl(rows_wanted, row)) next
  builds <- list(now = libs)
  if (nzchar(before) && !isFALSE(entry[[4]])) builds$before <- paste(before, libs, sep = ":")
  for (build in names(builds)) {
    plans <- entry[[2]]
    if (build == "before" && is.character(entry[[4]])) plans <- entry[[4]]
    first <- NA
    for (plan in plans) {
      got <- run_row(builds[[build]], row, plan, entry[[3]])
      if (is.na(first)) first <- got[1]
      cat(sprintf("%-32s %-26s %-7s %8.2f %8.2f %6.2f %6s %10.2f\n", row, plan, build, got[1], got[2], got[3],
                  format(got[4]), first / got[1]))
    }
  }
}
