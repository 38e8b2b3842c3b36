#include "platform/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ondrel::platform {

void limitAllocatorArenas() {
#ifdef __GLIBC__
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

} // namespace ondrel::platform
