# make demo   set up, install into ./.rlib and run a short example
# make test   set up, install and run the test suite
# make check  R CMD build and R CMD check on the tarball
# make sanitize  the test suite on an ASan/UBSan build
# make valgrind  focused calls under valgrind's memcheck
# make old-cpu   both functions on an emulated CPU without AVX, and natively
# make long-vector  a vector longer than 2^31 - 1 elements (needs 20 GB free)
# make bench     timings against base R
# make bench-blocks  crossprodBlocks() on 1 to 8 workers (needs 8 GB free)
# make bench-fragmented  the wide shapes while memory is fragmented
SHELL := /bin/sh
LIB   := $(CURDIR)/.rlib
RENV  := R_LIBS=$(LIB)
PKG   := trelmora
VERSION = $(shell sed -n 's/^Version: *//p' DESCRIPTION)

.PHONY: setup install demo test check sanitize valgrind old-cpu long-vector bench bench-blocks bench-fragmented docs clean

setup:
	@sh tools/setup.sh $(LIB)

# Reinstalls only when a source has changed since the last install.
SOURCES   := DESCRIPTION NAMESPACE configure src/Makevars.in \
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

test: install
	@$(RENV) Rscript tools/run-tests.R

check:
	@sh tools/setup.sh $(LIB) check
	@rm -rf .check && mkdir -p .check
	cd .check && $(RENV) R CMD build --no-build-vignettes $(CURDIR)
	cd .check && $(RENV) _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false R CMD check --as-cran --no-manual $(PKG)_$(VERSION).tar.gz
	@sh tools/check-status.sh .check/$(PKG).Rcheck/00check.log

sanitize: setup
	@sh tools/sanitize.sh

valgrind: install
	@sh tools/valgrind.sh $(LIB)

old-cpu: install
	@sh tools/old-cpu.sh $(LIB)

long-vector: install
	@$(RENV) Rscript tools/long-vector.R

bench: install
	@sh bench/bench.sh $(LIB)

# OpenBLAS on all threads for base R: the fastest single call to compare with.
bench-blocks: install
	@sh bench/bench.sh $(LIB) blocks

bench-fragmented: install
	@sh bench/bench.sh $(LIB) fragmented

# Regenerates man/ and NAMESPACE from the roxygen comments (needs roxygen2).
docs:
	Rscript -e 'roxygen2::roxygenise(load_code = "source")'

clean:
	rm -rf .check $(LIB) .rlib-sanitize src/*.o src/*.so
