/*
 * Maps and unmaps anonymous private pages, turning MAP_FAILED, which is not null, into a null
 * result.
 */
#include "os/page_memory.h"

#include <sys/mman.h>

namespace hx::os {

void* MapZeroedPages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapPages(void* pages, std::size_t bytes) {
  if (pages != nullptr) ::munmap(pages, bytes);
}

}  // namespace hx::os
