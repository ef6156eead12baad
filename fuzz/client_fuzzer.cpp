// A client session, its server played by the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/SessionHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexlo::fuzz::RunSession(vexlo::fuzz::Role::kClient, data, size);
  return 0;
}
