/*
 * Reports the default thread stack size and runs a function on a thread with a chosen one. A
 * failure to set up that thread aborts, so a test cannot pass without having run on the requested
 * stack.
 */
#include "internal/shared/testsupport/stack.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace vl::testsupport {

size_t DefaultThreadStackBytes() {
  pthread_attr_t attr;
  // Stays 0 when the default attributes cannot be read.
  size_t bytes = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

void RunWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (int rc = pthread_attr_setstacksize(&attr, bytes); rc != 0) {
    std::cerr << "pthread_attr_setstacksize: " << std::strerror(rc) << "\n";
    std::abort();
  }
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (int rc = pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)); rc != 0) {
    std::cerr << "pthread_create: " << std::strerror(rc) << "\n";
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // The thread holds only a pointer to fn, so this wait also keeps fn valid.
  pthread_join(t, nullptr);
}

}  // namespace vl::testsupport
