// How a target fails a check: it prints what failed, with up to two numbers, and aborts, which
// libFuzzer reports as a crash together with the input that caused it. Each target defines
// Broken(what, a, b) on top of ReportBroken, with its own heading and whatever it prints first;
// FUZZ_CHECK(cond, a, b) calls it when cond does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vexlo::fuzz {

[[noreturn]] inline void ReportBroken(const char* heading, const char* what, long long a,
                                      long long b) {
  std::fprintf(stderr, "%s: %s (%lld, %lld)\n", heading, what, a, b);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vexlo::fuzz

#define FUZZ_CHECK(cond, ...)                              \
  do {                                                     \
    if (!(cond)) Broken(#cond __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
