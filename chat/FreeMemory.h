// Giving memory back to the operating system. A flood of lines makes the server's queues take
// tens of megabytes for a moment; once they are empty again, the allocator keeps those pages for
// itself unless asked to let them go. The operating system's part: posix/FreeMemory.cpp.
#pragma once

namespace vexlo {

// Returns the allocator's free pages to the operating system, as far as it can.
void ReturnFreeMemory();

}  // namespace vexlo
