// How the host's heap keeps and gives back freed memory. Each system has its own file under platform/.
#pragma once

namespace kr {

// Lets the allocator keep freed memory, large blocks included, until release_free_memory: a burst of large
// frames then reuses the same pages rather than faulting megabytes in afresh for each frame. Called before
// the process starts any thread.
void keep_freed_memory();

// Hands the heap's free memory back to the system.
void release_free_memory();

}  // namespace kr
