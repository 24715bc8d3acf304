# sorvane: set-up, tests, demo and benchmarks.  Every target installs what it
# needs on a fresh machine first (tools/deps.sh).
R       ?= R
RSCRIPT ?= Rscript

.PHONY: all deps install test demo bench document check sanitize valgrind clean

all: install

deps:
	@bash tools/deps.sh

install: deps
	$(R) CMD INSTALL --preclean --no-test-load . >/dev/null 2>build-install.log || { cat build-install.log; exit 1; }
	@rm -f build-install.log src/*.o src/*.so

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) tools/demo.R

# every bench script, in sorted order (each writes its bench/RESULTS-*.md)
bench: install
	@for f in $$(ls bench/*.R | LC_ALL=C sort); do \
	  echo "== $$f"; $(RSCRIPT) $$f || exit 1; \
	done

document:
	@$(RSCRIPT) -e 'if (!requireNamespace("roxygen2", quietly = TRUE)) quit(status = 1)' || SORVANE_EXTRA_DEPS=roxygen2:r-cran-roxygen2 bash tools/deps.sh
	$(R) CMD INSTALL --preclean --no-test-load . >/dev/null
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)'

# R CMD build and R CMD check --as-cran --no-manual, in a temporary directory.
check: deps
	bash tools/check.sh

# The test suite against an ASan/UBSan build, in a private library.
sanitize: deps
	bash tools/sanitize.sh

# The test suite under valgrind's memcheck, against a private install.
valgrind: deps
	bash tools/valgrind.sh

clean:
	rm -f src/*.o src/*.so build-install.log
