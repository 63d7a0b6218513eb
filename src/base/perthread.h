// One object per thread for scratch buffers and contexts that a hot path
// reuses: made on first use, destroyed when the thread ends.
//
// Plain C++ thread_local objects with destructors are not used for this:
// with mingw-w64 (emulated TLS over winpthreads) their storage can be freed
// before their destructors run when a thread ends, and the destructor then
// works on freed memory. On Windows each object lives on the heap under a
// thread key whose destructor deletes it.
#pragma once

#if defined(_WIN32)
#include <pthread.h>

#include <cstdlib>
#endif

namespace merivane::base {

// The calling thread's T; Tag tells apart users that keep the same type.
template <class T, class Tag = T>
T& perThread() {
#if defined(_WIN32)
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (::pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); }) != 0) std::abort();
    return k;
  }();
  void* p = ::pthread_getspecific(key);
  if (p == nullptr) {
    p = new T();
    ::pthread_setspecific(key, p);
  }
  return *static_cast<T*>(p);
#else
  thread_local T t;
  return t;
#endif
}

}  // namespace merivane::base
