/*
 * Reserves and commits pages in one VirtualAlloc call; MEM_RELEASE frees the whole reservation and
 * requires size 0.
 */
#include "os/page_memory.h"

#include <windows.h>

namespace hx::os {

void* MapZeroedPages(std::size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void* pages, std::size_t /*bytes*/) {
  if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace hx::os
