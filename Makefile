# Front door. `make demo` installs the missing system packages that the program needs first,
# `make test` (and every other target that builds) all that the tests, the benchmarks and CI need.
# `make` alone installs and builds nothing: it shows these commands.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The builds' own makes (cmake --build runs make) say nothing about the directories they enter.
MAKEFLAGS += --no-print-directory
# The configuration's routine progress lines are left out; its notices (such as a missing test
# package, which leaves the tests out), warnings and errors show.
CONFIGURE = cmake -S . -B $(BUILD) --log-level=NOTICE $(CMAKE_FLAGS) >/dev/null

.PHONY: help deps deps-program configure build test demo bench clean

help:
	@echo "Norix (README.md):"
	@echo "  make demo    install what the program needs, build it and run the bundled example"
	@echo "  make test    install the development packages, build everything and run the test suite"
	@echo "  make bench   build everything and run the benchmarks"
	@echo "  make clean   remove the build directory"
	@echo "Settings: BUILD=<dir> (now $(BUILD)), JOBS=<jobs> (now $(JOBS)), CMAKE_FLAGS=<cmake options>"

deps:
	@bash scripts/install-deps dev

deps-program:
	@bash scripts/install-deps program

configure: deps
	@$(CONFIGURE)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A build without GoogleTest has no tests: that fails here rather than passing with none.
test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error

# The demo needs only the program and the example tools, not the tests and benchmarks (a build
# configured without their packages leaves them out).
demo: deps-program
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target orvane train_shapes make_preview
	@bash examples/run-demo $(BUILD)

# Every benchmark runs in the build's bench/ directory and writes only there; the target fails
# when any of them fails, after running the rest.
bench: build
	@cd $(BUILD)/bench && failed=""; \
	for b in bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  echo "== $(BUILD)/bench/$$b"; \
	  ./$$b || { echo "== $$b failed with status $$?"; failed="$$failed $$b"; }; \
	done; \
	if [ -n "$$failed" ]; then echo "make bench: failed:$$failed" >&2; exit 1; fi

clean:
	@rm -rf $(BUILD)
