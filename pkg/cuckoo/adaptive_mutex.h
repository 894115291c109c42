// pkg/cuckoo/adaptive_mutex.h: a mutex that spins briefly before it sleeps.
//
// For locks held a few hundred nanoseconds at a time by many threads (filter shards, store
// shards): putting a waiter to sleep and waking it costs far more than the wait itself.
// Thread-safe; not re-entrant; usable with std::lock_guard.
#pragma once

#include <pthread.h>

namespace hx::structure {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace hx::structure
