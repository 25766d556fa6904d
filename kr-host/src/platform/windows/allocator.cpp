#include "platform/allocator.hpp"

#include <malloc.h>

namespace kr {

// The Windows heap keeps small freed blocks itself and gives large ones back at once; there is no
// threshold to move.
void keep_freed_memory() {}

void release_free_memory() {
  (void)::_heapmin();
}

}  // namespace kr
