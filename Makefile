# The front door: make demo, make test.  Every target has a '## ' line just
# above it and `make help` lists them; dev/README.md says what each needs and
# how long it takes.
SHELL := /bin/sh
LIB   := $(CURDIR)/.rlib
RENV  := R_LIBS=$(LIB):$(LIB)-runtime
PKG   := trelmora
PLAN_TESTS := ^test-(blocks|store-plans|placement)[.]R$$
VERSION = $(shell sed -n 's/^Version: *//p' DESCRIPTION)

## help: lists the targets (what make alone does)
help:
	@sed -n 's/^## //p' $(MAKEFILE_LIST)

.PHONY: help setup install demo test check sanitize debug current current-all current-download clang windows compilers init-check arm64 lint \
        valgrind old-cpu future-current slurm long-vector bench bench-blocks bench-passes bench-regression bench-read-once bench-covariance bench-components bench-eigenvalues bench-fragmented bench-memory docs clean

## setup: installs what is missing to build and test (Debian's packages as root, else CRAN)
setup:
	@sh dev/setup.sh $(LIB)

# Reinstalls only when a source has changed since the last install.
SOURCES   := DESCRIPTION NAMESPACE configure src/Makevars.in tools/no-static-initialiser.sh \
             $(wildcard R/*.R man/*.Rd src/*.cpp src/*.h inst/include/trelmora/*.h)
INSTALLED := $(LIB)/$(PKG)/DESCRIPTION

## install: builds the package into ./.rlib, again only when a source has changed
install: setup $(INSTALLED)

$(INSTALLED): $(SOURCES) | setup
	@mkdir -p $(LIB)
	$(RENV) MAKE="make -j4" R CMD INSTALL --preclean --no-multiarch --library=$(LIB) . >$(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }
	@echo "installed $(PKG) into $(LIB)"

## demo: set up, install and run a short example
demo: install
	@$(RENV) Rscript dev/demo.R

# TESTFLAGS: the runner's options, such as --fail-on-skip (see dev/run-tests.R).
## test: set up, install and run the test suite (TESTFLAGS=--fail-on-skip where every test must run)
test: install
	@$(RENV) Rscript dev/run-tests.R $(TESTFLAGS)

# The suite is make test's, on the same build: R CMD check does not run it
# again.
## check: R CMD build and R CMD check --as-cran --no-tests on the tarball: no ERROR, no WARNING
check:
	@sh dev/setup.sh $(LIB) check
	@rm -rf .check && mkdir -p .check
	cd .check && $(RENV) R CMD build --no-build-vignettes $(CURDIR)
	cd .check && $(RENV) MAKE="make -j4" _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false R CMD check --as-cran --no-manual --no-tests $(PKG)_$(VERSION).tar.gz
	@sh dev/lib/check-status.sh .check/$(PKG).Rcheck/00check.log

## sanitize: the test suite on an ASan/UBSan build against Debian's Rcpp and RcppEigen (not in CI: current is its run)
sanitize: setup
	@sh dev/variant.sh sanitize sanitize=yes flags="-g -O1"

# The tests of the plans (PLAN_TESTS: the engine, a call's store and where a
# pass runs) are R on futures over the same native calls as the rest of the
# suite: make test runs them.  The shape sweeps (test-sweep.R) too are left
# to other builds: the wide cores are built -O2 whatever the flags, and the
# baseline core, the one -O0 changes, is swept against Debian's RcppEigen by
# make windows (-O2) and against today's under the sanitizers by make current.
## debug: the test suite on an -O0 build, but for the plans' tests and the shape sweeps
debug: setup
	@sh dev/variant.sh debug flags="-g -O0" exclude='^test-(blocks|store-plans|placement|sweep)[.]R$$'

# The default build already has today's RcppEigen (from CRAN, at -O2); CI
# runs the sanitizers' suite once, here, against today's Rcpp and RcppEigen
# both (sanitize runs it against Debian's, by hand), and leaves -O2 and -O0
# with them to current-all.  As in debug: not the plans' tests, and the
# baseline build alone swept (the wide ones are make test's objects).  Its
# build is also the compilers' check of gcc against today's RcppEigen.
## current: the suite against today's Rcpp and RcppEigen under the sanitizers, with -Wall -Wextra -pedantic, but for the plans' tests (CI's one sanitizer run)
current: setup
	@sh dev/variant.sh current-sanitize deps=current sanitize=yes flags="-g -O1" exclude='$(PLAN_TESTS)' sweep=baseline warnings=yes

## current-all: the suite against today's Rcpp and RcppEigen at -O2 and -O0 too (not in CI)
current-all: current
	@sh dev/variant.sh current deps=current
	@sh dev/variant.sh current-debug deps=current flags="-g -O0"

## current-download: today's Rcpp and RcppEigen downloaded from CRAN at the pinned versions and installed (not in CI)
current-download: setup
	@sh dev/lib/current-deps.sh --from-cran >/dev/null
	@echo "current-download: Rcpp and RcppEigen from CRAN installed"

# Its build is also the compilers' check of clang against Debian's RcppEigen.
## clang: the test suite on a clang++ build with -Wall -Wextra -pedantic, but for the plans' tests (see debug)
clang: setup
	@sh dev/variant.sh clang cxx=clang exclude='$(PLAN_TESTS)' warnings=yes

## windows: a simulated Windows install with the suite, and a MinGW-w64 compile
windows: setup
	@sh dev/windows.sh

# gcc's and clang's checks are builds that run anyway: against Debian's
# RcppEigen, make windows (R's flags) and make clang, which run the suite;
# against today's, make current (gcc) and make init-check (clang).
## compilers: the aarch64 cross-compile with -Wall -Wextra -pedantic: no warning from our files
compilers: setup
	@sh dev/compile-check.sh aarch64

## init-check: no static initialiser in the wide numeric cores where no install checks it; the controls refused
init-check: setup
	@sh dev/init-check.sh

## arm64: the test suite on arm64 under qemu, in a debootstrapped root (not in CI: too long)
arm64: setup
	@sh dev/arm64.sh

## lint: C++ layout, R lints and whitespace, changing nothing
lint:
	@sh dev/lint.sh

## valgrind: calls that reach every path of the library, under valgrind's memcheck
valgrind: install
	@sh dev/valgrind.sh $(LIB)

## old-cpu: both functions on an emulated CPU without AVX, and natively; the suite emulated but for the plans' and the models' files of R on futures and R's own fits
old-cpu: install
	@sh dev/old-cpu.sh $(LIB)

## future-current: the blocks tests with today's future stack from CRAN, future.mirai among the plans
future-current: install
	@sh dev/future-current.sh $(LIB)

## slurm: the tests that run every plan, on the Slurm plan alone, and the scheduler's own, on a one-node cluster on 127.0.0.1
slurm: install
	@sh dev/slurm.sh $(LIB)

## long-vector: a vector longer than 2^31 - 1 elements (needs 20 GB free)
long-vector: install
	@$(RENV) Rscript dev/long-vector.R

## bench: timings against base R, per BLAS
bench: install
	@sh bench/bench.sh $(LIB)

# OpenBLAS on all threads for base R: the fastest single call to compare with.
## bench-blocks: crossprodBlocks() and covBlocks() on 1 to 8 workers and on Slurm (needs 8 GB free)
bench-blocks: install
	@sh dev/slurm.sh $(LIB) sh bench/bench.sh $(LIB) blocks

## bench-passes: a pass's cost on each local plan against its floor; prcompBlocks() and covBlocks() on 1 to 8 workers; the poll loop; wide data's peak memory
bench-passes: install
	@sh bench/bench.sh $(LIB) passes

## bench-regression: lmBlocks() and glmBlocks() against lm() and glm(), sequentially and on 4 workers, held and from 16 files
bench-regression: install
	@sh bench/bench.sh $(LIB) regression

## bench-read-once: calls that read their blocks once (16 CSV and RDS files, held data on socket and forked workers), each reader's runs counted; beside the build before the store where BENCH_BEFORE names its library
bench-read-once: install
	@sh bench/bench.sh $(LIB) read-once

## bench-covariance: covBlocks() against cov(), coop, Rfast and bigstatsr (from CRAN into .rlib-bench), with their errors
bench-covariance: install
	@sh bench/bench.sh $(LIB) covariance

## bench-memory: prcompBlocks() and covBlocks() of readers' data 1.5 times the session's address-space limit (needs 3 GB free on disk)
bench-memory: install
	@sh bench/bigger-than-memory.sh $(LIB)

## bench-components: prcompBlocks() against the exact route, prcomp(), RSpectra and bigstatsr; the two-source forms
bench-components: install
	@sh bench/bench.sh $(LIB) components

## bench-eigenvalues: where the eigenvalues' time goes (tridiagonal reduction, QR sweeps), per build of the cores
bench-eigenvalues: install
	@sh bench/eigen-split.sh $(LIB)

## bench-fragmented: the wide shapes while memory is fragmented
bench-fragmented: install
	@sh bench/bench.sh $(LIB) fragmented

# Regenerates man/ and NAMESPACE from the roxygen comments (needs roxygen2).
## docs: regenerates man/ and NAMESPACE from the roxygen comments (needs roxygen2)
docs:
	$(RENV) Rscript -e 'roxygen2::roxygenise(load_code = "source")'

## clean: removes every build, library and check folder
clean:
	rm -rf .check $(LIB) .rlib-* src/*.o src/*.so src/Makevars src/Makevars.win
