// os/thread_slot.h: a value of each thread, made on the thread's first use of it and destroyed
// when the thread ends.
//
//   static hx::os::PerThread<std::string> scratch;
//   std::string& mine = scratch.Get();
//
// Use it in place of a thread_local whose type has a destructor. With the Windows toolchain
// (GCC's emulated thread-local storage over winpthreads) a thread's thread_local storage is freed
// when the thread ends before the destructors of the objects in it run: those destructors then
// read memory that is no longer theirs and free what they find there, which corrupts the heap
// (and another thread's allocations). A slot of the system's own keeps each thread's value on the
// heap until its destructor has run: a pthread key on Linux, a fiber-local slot on Windows.
//
// Thread-safety: Get from any thread; each thread sees its own value. A slot lives as long as the
// process (freeing it at exit would destroy the values of threads that may still be running); the
// value of the thread that ends the process is not destroyed.
#pragma once

namespace hx::os {

class ThreadSlot {
 public:
  using Destroy = void (*)(void* value);
  // Aborts when the system has no slot left: a fixed number of slots is made at start.
  explicit ThreadSlot(Destroy destroy);
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's value; null before Set.
  void* Get() const;
  // Sets this thread's value, destroyed with `destroy` when the thread ends (a null one is not).
  void Set(void* value) const;

 private:
  Destroy destroy_;
  unsigned long key_;
};

template <typename T>
class PerThread {
 public:
  PerThread() : slot_([](void* value) { delete static_cast<T*>(value); }) {}

  T& Get() {
    void* value = slot_.Get();
    if (value == nullptr) {
      value = new T();
      slot_.Set(value);
    }
    return *static_cast<T*>(value);
  }

 private:
  ThreadSlot slot_;
};

}  // namespace hx::os
