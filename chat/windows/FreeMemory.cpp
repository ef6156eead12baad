#include "chat/FreeMemory.h"

#include <windows.h>

namespace vexlo {

void ReturnFreeMemory() {
  // The process heap decommits what it can.
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace vexlo
