// A server session with up to sixteen slots, its clients played by the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/SessionHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo::fuzz::RunSession(vexlo::fuzz::Role::kServer, data, size);
  return 0;
}
