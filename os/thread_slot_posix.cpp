/*
 * Keeps one pointer per thread under a pthread key. The constructor takes the key or aborts the
 * process; when a thread ends, pthread runs destroy on its non-null value.
 */
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "os/thread_slot.h"

namespace hx::os {

ThreadSlot::ThreadSlot(Destroy destroy) : destroy_(destroy) {
  pthread_key_t key;
  if (pthread_key_create(&key, destroy) != 0) {
    std::fputs("no thread-specific key left\n", stderr);
    std::abort();
  }
  key_ = static_cast<unsigned long>(key);
}

void* ThreadSlot::Get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }

void ThreadSlot::Set(void* value) const {
  (void)pthread_setspecific(static_cast<pthread_key_t>(key_), value);
}

}  // namespace hx::os
