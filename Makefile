# The whole set-up is in here: `make run` and `make test` install what is missing, configure,
# build and then start the programs or run the suite.

BUILD     ?= build
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all setup configure build test test-sanitized run clean format fuzz bench

all: build

setup:
	@tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_BUILD_PROGRAMS=ON \
	  -DVEXLO_SANITIZE=OFF $(CMAKE_ARGS) >/dev/null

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

# The libFuzzer targets in fuzz/: installs clang 14 (fuzz/packages.txt), builds them with the
# sanitizers in a tree of their own and runs each for FUZZ_SECONDS on FUZZ_JOBS parallel jobs
# (all cores unless set), printing executions a second; a crash, leak, hang or sanitizer report
# fails it. Inputs found are kept in $(FUZZ_BUILD)/corpus, reports in $(FUZZ_BUILD)/artifacts
# and $(FUZZ_BUILD)/logs.
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= $(JOBS)
FUZZ_BUILD   ?= build-fuzz
FUZZ_CXX     ?= clang++-14

fuzz: setup
	@tools/setup.sh fuzz/packages.txt
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The relay benchmark (bench/): installs its tools (bench/packages.txt), builds the chat server
# and the benchmark, checks the benchmark's own delivery checker, then runs seven clients against
# the chat server, ncat --broker and the epoll baseline relay, prints the table and writes it,
# with the latency plot, to bench/results/. BENCH_SECONDS=3 makes a run of under a minute.
BENCH_BUILD ?= $(BUILD)-bench

bench: build
	@tools/setup.sh bench/packages.txt
	@cmake -S bench -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@$(BENCH_BUILD)/checker_test --gtest_brief=1
	@$(BENCH_BUILD)/vexlo_bench --chatserver $(BUILD)/bin/chatserver \
	  --relay $(BENCH_BUILD)/bench_relay --results bench/results
