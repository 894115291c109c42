#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "os/thread_slot.h"

namespace hx::os {
namespace {

// What a slot holds for a thread: the value and how it is destroyed (the system's callback gets
// only what the slot holds).
struct Held {
  ThreadSlot::Destroy destroy;
  void* value;
};

void WINAPI DestroyHeld(void* held) {
  auto* h = static_cast<Held*>(held);
  if (h == nullptr) return;
  if (h->value != nullptr) h->destroy(h->value);
  delete h;
}

}  // namespace

ThreadSlot::ThreadSlot(Destroy destroy) : destroy_(destroy) {
  const DWORD key = FlsAlloc(&DestroyHeld);
  if (key == FLS_OUT_OF_INDEXES) {
    std::fputs("no fiber-local slot left\n", stderr);
    std::abort();
  }
  key_ = key;
}

void* ThreadSlot::Get() const {
  auto* h = static_cast<Held*>(FlsGetValue(static_cast<DWORD>(key_)));
  return h == nullptr ? nullptr : h->value;
}

void ThreadSlot::Set(void* value) const {
  auto* h = static_cast<Held*>(FlsGetValue(static_cast<DWORD>(key_)));
  if (h == nullptr) {
    if (value == nullptr) return;
    h = new Held{destroy_, nullptr};
    (void)FlsSetValue(static_cast<DWORD>(key_), h);
  }
  h->value = value;
}

}  // namespace hx::os
