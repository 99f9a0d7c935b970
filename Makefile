# make demo   set up, install into ./.rlib and run a short example
# make test   set up, install and run the test suite
# make check  R CMD build and R CMD check on the tarball
# make sanitize  the test suite on an ASan/UBSan build
# make debug     the test suite on an -O0 build
# make current   the suite against today's Rcpp and RcppEigen (../shared/deps,
#                or downloaded from CRAN): at -O2, at -O0 and under the sanitizers
# make current-download  today's Rcpp and RcppEigen downloaded from CRAN at the
#                pinned versions (tools/current-deps.sh) and installed
# make clang     the test suite on a clang++ build
# make windows   a simulated Windows install with the suite, and a MinGW-w64 compile
# make compilers gcc and clang with -Wall -Wextra -pedantic on both dependency
#                sets, and an aarch64 cross-compile: no warning from our files
# make init-check  no static initialiser in any build of the wide cores
# make arm64     the test suite on arm64 under qemu (a debootstrapped root)
# make lint      C++ layout, R lints and whitespace, changing nothing
# make valgrind  focused calls under valgrind's memcheck
# make old-cpu   both functions on an emulated CPU without AVX, and natively
# make slurm     the blocks tests on a one-node Slurm cluster started on 127.0.0.1
# make long-vector  a vector longer than 2^31 - 1 elements (needs 20 GB free)
# make bench     timings against base R
# make bench-blocks  crossprodBlocks() and covBlocks() on 1 to 8 workers and on
#                    a local Slurm cluster (needs 8 GB free)
# make bench-fragmented  the wide shapes while memory is fragmented
SHELL := /bin/sh
LIB   := $(CURDIR)/.rlib
RENV  := R_LIBS=$(LIB)
PKG   := trelmora
VERSION = $(shell sed -n 's/^Version: *//p' DESCRIPTION)

.PHONY: setup install demo test check sanitize debug current current-download clang windows compilers init-check arm64 lint \
        valgrind old-cpu slurm long-vector bench bench-blocks bench-fragmented docs clean

setup:
	@sh tools/setup.sh $(LIB)

# Reinstalls only when a source has changed since the last install.
SOURCES   := DESCRIPTION NAMESPACE configure src/Makevars.in src/no-static-initialiser.sh \
             $(wildcard R/*.R man/*.Rd src/*.cpp src/*.h inst/include/trelmora/*.h)
INSTALLED := $(LIB)/$(PKG)/DESCRIPTION

install: setup $(INSTALLED)

$(INSTALLED): $(SOURCES) | setup
	@mkdir -p $(LIB)
	$(RENV) MAKE="make -j4" R CMD INSTALL --preclean --no-multiarch --library=$(LIB) . >$(LIB)/install.log 2>&1 \
	  || { cat $(LIB)/install.log; exit 1; }
	@echo "installed $(PKG) into $(LIB)"

demo: install
	@$(RENV) Rscript tools/demo.R

# TESTFLAGS: the runner's options, such as --fail-on-skip (see tools/run-tests.R).
test: install
	@$(RENV) Rscript tools/run-tests.R $(TESTFLAGS)

check:
	@sh tools/setup.sh $(LIB) check
	@rm -rf .check && mkdir -p .check
	cd .check && $(RENV) R CMD build --no-build-vignettes $(CURDIR)
	cd .check && $(RENV) _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false R CMD check --as-cran --no-manual $(PKG)_$(VERSION).tar.gz
	@sh tools/check-status.sh .check/$(PKG).Rcheck/00check.log

sanitize: setup
	@sh tools/variant.sh sanitize sanitize=yes flags="-g -O1"

debug: setup
	@sh tools/variant.sh debug flags="-g -O0"

current: setup
	@sh tools/variant.sh current deps=current
	@sh tools/variant.sh current-debug deps=current flags="-g -O0"
	@sh tools/variant.sh current-sanitize deps=current sanitize=yes flags="-g -O1"

current-download: setup
	@sh tools/current-deps.sh --from-cran >/dev/null
	@echo "current-download: Rcpp and RcppEigen from CRAN installed"

clang: setup
	@sh tools/variant.sh clang cxx=clang

windows: setup
	@sh tools/windows.sh

compilers: setup
	@for cxx in gcc clang; do \
	  sh tools/compile-check.sh $$cxx && \
	  sh tools/compile-check.sh $$cxx libs="$$(sh tools/current-deps.sh)" || exit 1; done
	@sh tools/compile-check.sh aarch64

init-check: setup
	@sh tools/init-check.sh

arm64: setup
	@sh tools/arm64.sh

lint:
	@sh tools/lint.sh

valgrind: install
	@sh tools/valgrind.sh $(LIB)

old-cpu: install
	@sh tools/old-cpu.sh $(LIB)

slurm: install
	@sh tools/slurm.sh $(LIB)

long-vector: install
	@$(RENV) Rscript tools/long-vector.R

bench: install
	@sh bench/bench.sh $(LIB)

# OpenBLAS on all threads for base R: the fastest single call to compare with.
bench-blocks: install
	@sh tools/slurm.sh $(LIB) sh bench/bench.sh $(LIB) blocks

bench-fragmented: install
	@sh bench/bench.sh $(LIB) fragmented

# Regenerates man/ and NAMESPACE from the roxygen comments (needs roxygen2).
docs:
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf .check $(LIB) .rlib-* src/*.o src/*.so src/Makevars src/Makevars.win
