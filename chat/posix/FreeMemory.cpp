#include "chat/FreeMemory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexlo {

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  // Every free page, also those between chunks still in use, not only at the heap's top.
  malloc_trim(0);
#endif
}

}  // namespace vexlo
