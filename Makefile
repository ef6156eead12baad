# The whole set-up is in here: `make run` and `make test` install what is missing, configure,
# build and then start the programs or run the suite.

BUILD     ?= build
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all setup configure build test test-sanitized run clean format

all: build

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory test-sanitized

# The library and its tests once more, under AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run.
test-sanitized: setup
	@cmake -S . -B $(BUILD)-sanitized -DCMAKE_BUILD_TYPE=Debug -DVEXLO_BUILD_PROGRAMS=OFF \
	  -DVEXLO_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-sanitized -j $(JOBS)
	@cd $(BUILD)-sanitized && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

run: build
	@tools/run.sh $(BUILD)/bin

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf $(BUILD) $(BUILD)-sanitized
