// os/page_memory.h: zeroed memory taken straight from the system in whole pages, and given back
// to it at once when unmapped (never kept in the allocator's free lists).
//
// MapZeroedPages returns null when the system has no memory to give. UnmapPages takes the
// pointer and the byte count that MapZeroedPages was given.
//
// Windows: VirtualAlloc / VirtualFree. POSIX: an anonymous private mmap / munmap.
// Thread-safety: any thread.
#pragma once

#include <cstddef>

namespace hx::os {

void* MapZeroedPages(std::size_t bytes);
void UnmapPages(void* pages, std::size_t bytes);

}  // namespace hx::os
