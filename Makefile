# The whole set-up is in here: `make run` and `make test` install what is missing, configure,
# build and then start the programs or run the suite.

BUILD     ?= build
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# The build's progress and the results, without make's own bookkeeping: no "Entering directory"
# lines from this make nor from the makes that CMake's build runs under it.
MAKEFLAGS += --no-print-directory

.PHONY: all setup configure build test test-sanitized run clean format fuzz bench package package-test \
  windows test-windows interop-windows windows-x11 windows-installer lan-test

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

# The chat on an emulated LAN (lan/lan-test.sh): three network namespaces joined by cables that
# delay, jitter and drop (vde_switch and wirefilter, installed from lan/packages.txt) and that
# nftables cuts, the real chatserverd and chatcli, and the scenarios of players chatting, cut
# off, coming and going, joining at once and vanishing, and finding the session on the LAN by
# DNS-SD (private avahi-daemons on two of the hosts). Needs root; takes about five minutes; not
# part of `make test`. DELAY, JITTER, LOSS, CHURN_SECONDS, JOIN_ROUNDS, VANISH_ROUNDS,
# NOTICE_BOUND and SCENARIOS tune it.
lan-test: build
	@tools/setup.sh lan/packages.txt
	@lan/lan-test.sh $(BUILD)/bin

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf $(BUILD) $(BUILD)-sanitized $(PACKAGE_BUILD) $(WINDOWS_BUILD)

# The Windows cross build (cmake/mingw-w64-x86_64.cmake): installs mingw-w64 and wine
# (tools/windows-packages.txt), then builds the library on Winsock, the programs without Qt and
# the Qt-free tests into $(WINDOWS_BUILD)/bin as static .exe files, the two windows in Win32
# (chatclient.exe, chatserver.exe) among them. test-windows runs those tests under wine, in a
# wine prefix inside $(WINDOWS_BUILD), then the installer's round trip.
WINDOWS_BUILD ?= build-windows

windows:
	@tools/setup.sh tools/windows-packages.txt
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

test-windows: windows-installer
	@JOBS=$(JOBS) tools/wine-test.sh $(WINDOWS_BUILD)
	@packaging/windows/installer-test.sh $(WINDOWS_BUILD)

# The Windows installer and the portable zip (packaging/windows/): NSIS (Debian's nsis, in
# tools/windows-packages.txt) builds $(WINDOWS_BUILD)/vexlo-chat-<version>-setup.exe, 64-bit
# Unicode, and zip the vexlo-chat-<version>-windows-x64.zip beside it; the version is
# debian/changelog's. test-windows installs, starts and uninstalls it under wine
# (packaging/windows/installer-test.sh).
windows-installer: windows
	@packaging/windows/make-installer.sh $(WINDOWS_BUILD)

# The Windows programs under wine against the Linux ones (tools/wine-interop.sh): chatserverd.exe
# with the Linux chat window and chatcli, the Linux chatserver with chatcli.exe. Uses the fixed
# port: run it in a network namespace of its own.
interop-windows: build windows
	@cmake --build $(BUILD) -j $(JOBS) --target window_and_wine_server_test
	@tools/wine-interop.sh $(BUILD) $(WINDOWS_BUILD)

# The two Win32 windows as a user sees them (tools/wine-windows-x11.sh): chatclient.exe and
# chatserver.exe under wine's X11 driver on Xvfb, chatting with the Linux chatserverd and chatcli
# in both directions, driven and read from outside through their controls; screenshots in
# $(WINDOWS_BUILD)/screenshots/. Uses the fixed port: run it in a network namespace of its own.
windows-x11: build windows
	@tools/setup.sh tools/screenshot-packages.txt
	@tools/wine-windows-x11.sh $(BUILD) $(WINDOWS_BUILD)

# The libFuzzer targets in fuzz/: installs clang 14 (fuzz/packages.txt), builds them twice in a
# tree of their own, with the address and undefined-behaviour sanitizers and (in fast/, two to
# three times as fast) with the latter alone, and runs each for FUZZ_SECONDS on FUZZ_JOBS parallel
# jobs (all cores unless set) on one corpus: FUZZ_ASAN_JOBS of them (a third unless set, at least
# one; none for a single job) on the first build, the rest on the fast one. At the end the whole
# corpus is replayed once on the first build. It prints executions a second per job, for each
# build and in all, the coverage and the most memory a job held; a crash, leak, hang or sanitizer
# report, in a job or in the replay, fails it. Inputs found are kept in $(FUZZ_BUILD)/corpus,
# reports in $(FUZZ_BUILD)/artifacts and $(FUZZ_BUILD)/logs. FUZZ_TOGETHER=1 runs the targets
# side by side, the jobs shared out among them, so that a long run takes FUZZ_SECONDS of wall
# time once instead of once per target.
FUZZ_SECONDS ?= 60
FUZZ_TOGETHER ?= 0
FUZZ_JOBS    ?= $(JOBS)
FUZZ_BUILD   ?= build-fuzz
FUZZ_CXX     ?= clang++-14

fuzz: setup
	@tools/setup.sh fuzz/packages.txt
	@cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@FUZZ_TOGETHER=$(FUZZ_TOGETHER) fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The relay benchmark (bench/): installs its tools (bench/packages.txt), builds the chat server
# and the benchmark, checks the benchmark's own delivery checker and its baseline relay's bounded
# memory, then runs seven clients against the chat server, ncat --broker, ngircd and the epoll
# baseline relay, the burst again with two clients, the burst of the chat server, ncat and the
# baseline at each of BENCH_LINE_SIZES (text bytes per line), a burst under callgrind for the
# chat server's and the baseline's user instructions per line, then the steady runs again with
# all but two cores kept busy, prints the tables and writes them, with the latency plot, to
# $(BENCH_RESULTS), in the build tree. Then slow_reader_bench runs chatserverd with a reader at
# 30 KB/s, 125 KB/s and full speed beside five flooders and a chatter, BENCH_SECONDS (15 unless
# set) each, and prints its table. BENCH_SECONDS=3 makes a run of about three minutes.
# The committed snapshot in bench/results/ changes only on purpose:
# `make bench BENCH_RESULTS=bench/results`, then commit it.
BENCH_BUILD   ?= $(BUILD)-bench
BENCH_RESULTS ?= $(BENCH_BUILD)/results
BENCH_LINE_SIZES ?= 20,200,2048,61440

bench: build
	@tools/setup.sh bench/packages.txt
	@cmake -S bench -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@$(BENCH_BUILD)/checker_test --gtest_brief=1
	@$(BENCH_BUILD)/baseline_relay_test --gtest_brief=1
	@$(BENCH_BUILD)/vexlo_bench --chatserver $(BUILD)/bin/chatserver \
	  --relay $(BENCH_BUILD)/bench_relay --results $(BENCH_RESULTS) --pair --instructions --contended \
	  --line-sizes $(BENCH_LINE_SIZES)
	@$(BENCH_BUILD)/slow_reader_bench --chatserverd $(BUILD)/bin/chatserverd

# The Debian packages (debian/): the tracked files are copied into $(PACKAGE_BUILD)/source, where
# dpkg-buildpackage builds vexlo-chat (the windows), vexlo-chat-server (chatserverd and its unit),
# vexlo-chat-cli (chatcli) and their -dbgsym packages into $(PACKAGE_BUILD); the checkout stays
# clean. The desktop files must pass desktop-file-validate and every package lintian without an
# error or a warning (the info tags are printed).
PACKAGE_BUILD ?= build-package

package: setup
	@tools/setup.sh packaging/packages.txt
	@rm -rf $(PACKAGE_BUILD)/source $(PACKAGE_BUILD)/*.deb $(PACKAGE_BUILD)/*.changes \
	  $(PACKAGE_BUILD)/*.buildinfo && mkdir -p $(PACKAGE_BUILD)/source
	@git ls-files -z | xargs -0 cp --parents -t $(PACKAGE_BUILD)/source
	@cd $(PACKAGE_BUILD)/source && dpkg-buildpackage -us -uc -b -j$(JOBS) >../build.log 2>&1 || \
	  { tail -30 ../build.log >&2; exit 1; }
	@desktop-file-validate packaging/*.desktop
	@lintian --fail-on error,warning --display-info $(PACKAGE_BUILD)/*.changes
	@ls $(PACKAGE_BUILD)/*.deb | sed 's/^/package: /'

# Installs the package into a clean Debian 12 root (debootstrap minbase, the dependencies from
# Debian's registry) and there runs chatserverd with two chatcli that exchange a line; then boots
# that root as a container (systemd-nspawn -b, from packaging/test-packages.txt) and checks from
# inside that the unit runs, is announced and is joined by chatcli - (skipped, with the reason,
# where no container can be booted). Slow, and needs root: not part of `make test`.
package-test: package
	@tools/setup.sh packaging/test-packages.txt
	@packaging/package-test.sh $(PACKAGE_BUILD) $(PACKAGE_BUILD)/package-test
