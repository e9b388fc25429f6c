# Front door. `make demo` installs the missing system packages that the program needs first,
# `make test` (and every other target that builds) all that the tests, the benchmarks and CI need.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The builds' own makes (cmake --build runs make) say nothing about the directories they enter.
MAKEFLAGS += --no-print-directory
CONFIGURE = cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

.PHONY: deps deps-program configure build test demo bench clean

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
