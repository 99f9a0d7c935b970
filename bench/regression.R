# make bench-regression: lmBlocks() and glmBlocks() against lm() and glm()
# on the same rows, sequentially and on 4 workers, held and from 16 files,
# with the largest relative difference of their coefficients; and, from
# exact-quadratic.R, the error of lm(), the normal equations and lmBlocks()
# on an ill-conditioned fit against its exact solution.  Each time is
# the median of three runs, in seconds, after a first run not counted (it
# faults in the fresh memory that every later run reuses).
suppressMessages(library(trelmora))
options(width = 200)
cat(sprintf("cores: %d; numeric cores: %s; future %s\n", parallel::detectCores(),
            trelmora:::numeric_cores_name(), packageVersion("future")))
source(file.path("bench", "timing.R"))
on_plan <- function(plan, f) {
  old <- if (plan == "sequential") future::plan(future::sequential) else if (plan == "mirai_multisession") {
    future::plan(future.mirai::mirai_multisession, workers = 4)
  } else {
    future::plan(plan, workers = 4)
  }
  on.exit(future::plan(old))
  f()
}
plans <- c("sequential", "multicore", "multisession",
           if (requireNamespace("future.mirai", quietly = TRUE)) "mirai_multisession")
off <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
rows <- list()

set.seed(1)
n <- 1e6
p <- 39
X <- matrix(rnorm(n * p), n, dimnames = list(NULL, paste0("x", seq_len(p))))
d <- as.data.frame(X)
d$y <- drop(X %*% rnorm(p, sd = 0.1)) + rnorm(n)
d$b <- rbinom(n, 1, plogis(drop(X[, 1:19] %*% rnorm(19, sd = 0.2))))
rm(X)
linear <- as.formula(paste("y ~", paste0("x", seq_len(p), collapse = " + ")))
logistic <- as.formula(paste("b ~", paste0("x", 1:19, collapse = " + ")))
files <- vapply(1:16, function(i) tempfile(fileext = ".rds"), "")
cuts <- round(seq(0, n, length.out = 17))
for (i in 1:16) saveRDS(d[(cuts[i] + 1):cuts[i + 1], ], files[i], compress = FALSE)
# each reader's runs counted, one mark file a run
marks <- tempfile("runs")
dir.create(marks)
readers <- lapply(files, function(file) {
  function() {
    file.create(file.path(marks, basename(tempfile())))
    readRDS(file)
  }
})
runs_per_block <- function(f) {
  unlink(list.files(marks, full.names = TRUE))
  f()
  length(list.files(marks)) / length(files)
}

ref_lm <- coef(lm(linear, d))
ref_glm <- coef(glm(logistic, binomial, d))
base_lm <- seconds(function() lm(linear, d), warm = 1)
base_glm <- seconds(function() glm(logistic, binomial, d), warm = 1)
cases <- c(lapply(plans, function(plan) list(plan, "held")), lapply(plans, function(plan) list(plan, "16 files")))
for (case in cases) {
  source <- if (case[[2]] == "held") d else readers
  fits <- on_plan(case[[1]], function() {
    c(lm = seconds(function() lmBlocks(linear, source), warm = 1),
      glm = seconds(function() glmBlocks(logistic, binomial, source), warm = 1),
      lm_off = off(coef(lmBlocks(linear, source)), ref_lm),
      glm_off = off(coef(glmBlocks(logistic, binomial, source)), ref_glm),
      glm_runs = if (case[[2]] == "held") NA else runs_per_block(function() glmBlocks(logistic, binomial, source)))
  })
  rows[[length(rows) + 1]] <- data.frame(plan = paste(case[[1]], if (case[[1]] != "sequential") "4"), data = case[[2]],
                                         "lm()" = base_lm, lmBlocks = fits[["lm"]], "lm ratio" = base_lm / fits[["lm"]],
                                         "coef off" = fits[["lm_off"]], "glm()" = base_glm, glmBlocks = fits[["glm"]],
                                         "glm ratio" = base_glm / fits[["glm"]], "glm coef off" = fits[["glm_off"]],
                                         "glm reader runs a block" = fits[["glm_runs"]], check.names = FALSE)
}
unlink(c(files, marks), recursive = TRUE)
cat(sprintf("\n== 1e6 x %d (lm), 1e6 x 19 (logistic glm, %s): seconds, lm()/glm() over the blocks' time\n",
            p, "binomial"))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

# the ill-conditioned quadratic against its exact solution
source(file.path("bench", "exact-quadratic.R"))

# The glm step on its own and beside its peers: logistic, Poisson and
# Gamma (log link) models of 1e6 x 20 (19 predictors and the intercept),
# held in the session, sequentially; glmBlocks() on its native step and,
# for the same family with its aic's body wrapped in braces (which keeps its
# values but makes it a family the native step does not recognise), on the
# R path.  The peers (speedglm, parglm, fastglm, biglm) run where they are
# installed in .rlib-bench, the benchmarks' own library, never the
# package's; a peer that is missing leaves its rows out.
peer_lib <- normalizePath(".rlib-bench", mustWork = FALSE)
if (dir.exists(peer_lib)) .libPaths(c(.libPaths(), peer_lib))
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
set.seed(2)
n <- 1e6
X <- matrix(rnorm(n * 19), n, dimnames = list(NULL, paste0("x", 1:19)))
g <- as.data.frame(X)
eta <- drop(X %*% rnorm(19, sd = 0.1))
rm(X)
g$b <- rbinom(n, 1, plogis(eta))
g$p <- rpois(n, exp(0.5 + eta))
g$m <- rgamma(n, shape = 2, scale = exp(0.5 + eta) / 2)
rhs <- paste(paste0("x", 1:19), collapse = " + ")
r_path <- function(family) {
  body(family$aic) <- call("{", body(family$aic))
  family
}
# each fitter: the call, and its iterations from its fit
fitters <- function(formula, family, response) {
  list(
    "glmBlocks()" = list(function() glmBlocks(formula, family, g), function(fit) fit$iter),
    "glmBlocks(), R path" = list(function() glmBlocks(formula, r_path(family), g), function(fit) fit$iter),
    "speedglm()" = if (have("speedglm")) {
      list(function() speedglm::speedglm(formula, g, family), function(fit) fit$iter)
    },
    "parglm(), 1 thread" = if (have("parglm")) {
      list(function() parglm::parglm(formula, family, g, control = parglm::parglm.control(nthreads = 1)),
           function(fit) fit$iter)
    },
    "parglm(), 4 threads" = if (have("parglm")) {
      list(function() parglm::parglm(formula, family, g, control = parglm::parglm.control(nthreads = 4)),
           function(fit) fit$iter)
    },
    "fastglm() (with model.matrix())" = if (have("fastglm")) {
      list(function() fastglm::fastglm(stats::model.matrix(formula, g), g[[response]], family),
           function(fit) fit$iter)
    },
    "bigglm(), chunks of 1e5" = if (have("biglm")) {
      list(function() biglm::bigglm(formula, g, family, chunksize = 1e5), function(fit) fit$iterations)
    })
}
glm_rows <- list()
for (case in list(list("logistic", "b", binomial()), list("Poisson", "p", poisson()),
                  list("Gamma (log)", "m", Gamma("log")))) {
  formula <- as.formula(paste(case[[2]], "~", rhs))
  family <- case[[3]]
  ref <- glm(formula, family, g)
  base <- seconds(function() glm(formula, family, g), warm = 1)
  glm_rows[[length(glm_rows) + 1]] <- data.frame(model = case[[1]], fitter = "glm()", seconds = base, ratio = 1,
                                                 iter = ref$iter, "coef off" = 0, check.names = FALSE)
  runs <- Filter(Negate(is.null), fitters(formula, family, case[[2]]))
  for (name in names(runs)) {
    fit <- runs[[name]][[1]]()
    time <- seconds(runs[[name]][[1]], warm = 0)
    glm_rows[[length(glm_rows) + 1]] <- data.frame(model = case[[1]], fitter = name, seconds = time,
                                                   ratio = base / time, iter = runs[[name]][[2]](fit),
                                                   "coef off" = off(coef(fit), coef(ref)), check.names = FALSE)
  }
}
cat("\n== glm() and its peers at 1e6 x 20, sequential, held: seconds, glm()'s over each one's, iterations,",
    "coefficients off glm()'s\n")
print(do.call(rbind, glm_rows), row.names = FALSE, digits = 3)

# The linear model beside its peers: 1e6 x 40 (39 numeric predictors and
# the intercept), and the same with two factors of 20 levels (78 columns),
# held, sequentially; speedlm() and biglm() where .rlib-bench has them.
rm(g)
set.seed(3)
X <- matrix(rnorm(n * 39), n, dimnames = list(NULL, paste0("x", 1:39)))
l <- as.data.frame(X)
l$f1 <- factor(sample(sprintf("a%02d", 1:20), n, TRUE))
l$f2 <- factor(sample(sprintf("b%02d", 1:20), n, TRUE))
l$y <- drop(X %*% rnorm(39, sd = 0.1)) + as.integer(l$f1) / 20 + rnorm(n)
rm(X)
numeric_rhs <- paste(paste0("x", 1:39), collapse = " + ")
lm_rows <- list()
for (case in list(list("numeric", as.formula(paste("y ~", numeric_rhs))),
                  list("two factors of 20", as.formula(paste("y ~", numeric_rhs, "+ f1 + f2"))))) {
  formula <- case[[2]]
  ref <- coef(lm(formula, l))
  base <- seconds(function() lm(formula, l), warm = 1)
  runs <- Filter(Negate(is.null), list(
    "lmBlocks()" = function() lmBlocks(formula, l),
    "speedlm()" = if (have("speedglm")) function() speedglm::speedlm(formula, l),
    "biglm()" = if (have("biglm")) function() biglm::biglm(formula, l)))
  lm_rows[[length(lm_rows) + 1]] <- data.frame(model = case[[1]], fitter = "lm()", seconds = base, ratio = 1,
                                               "coef off" = 0, check.names = FALSE)
  for (name in names(runs)) {
    fit <- runs[[name]]()
    time <- seconds(runs[[name]], warm = 0)
    lm_rows[[length(lm_rows) + 1]] <- data.frame(model = case[[1]], fitter = name, seconds = time, ratio = base / time,
                                                 "coef off" = off(coef(fit), ref), check.names = FALSE)
  }
}
cat("\n== lm() and its peers at 1e6 x 40, with and without two factors of 20 levels, sequential, held:",
    "seconds, lm()'s over each one's, coefficients off lm()'s\n")
print(do.call(rbind, lm_rows), row.names = FALSE, digits = 3)

# The factor core beside the cross-product on the same block: the QR
# factor of 1e6 rows (Householder, 2 m n^2 flops) and crossprodRcpp()'s
# lower triangle (m n^2), each in GFLOP/s, and qr() for scale.
rm(l)
factor_rows <- list()
for (p in c(21, 41)) {
  X <- matrix(rnorm(n * p), n)
  factor_time <- seconds(function() .Call(trelmora:::trelmora_weightedFactorRcpp, X, NULL, NULL), warm = 1)
  product_time <- seconds(function() crossprodRcpp(X), warm = 1)
  factor_rows[[length(factor_rows) + 1]] <- data.frame(
    block = sprintf("1e6 x %d", p), "factor s" = factor_time, "factor GFLOP/s" = 2 * n * p^2 / factor_time / 1e9,
    "crossprodRcpp s" = product_time, "crossprodRcpp GFLOP/s" = n * p^2 / product_time / 1e9,
    "rate over crossprodRcpp's" = (2 * n * p^2 / factor_time) / (n * p^2 / product_time),
    "qr() s" = seconds(function() qr(X)), check.names = FALSE)
}
rm(X)
cat("\n== the factor core's rate beside crossprodRcpp()'s on the same block, sequential\n")
print(do.call(rbind, factor_rows), row.names = FALSE, digits = 3)
