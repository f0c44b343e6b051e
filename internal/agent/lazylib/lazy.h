#pragma once
// Libraries the agent program opens at their first use instead of at start
// (lazy_curl.cpp, lazy_git.cpp). Those files define, in the program, the
// library functions the agent's code calls; each definition looks its function
// up in the library on its first call (any thread) and calls it. A library
// that cannot be opened, or lacks the function, gives the function's failure
// value instead. Nothing here is linked into another program.

#include <dlfcn.h>

namespace vl::agent::lazylib {

// The library of that file name, opened once for the life of the process
// (never closed: its handles and callbacks may be in use until the end), or
// null when it cannot be opened.
inline void* Open(const char* file) {
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

template <class F>
F Find(void* lib, const char* name) {
  return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

}  // namespace vl::agent::lazylib

// Defines `name` with its parameters `params`: on each call, the library's
// `name` (found once through `LIB()`) with `args`, or `fail` without it.
#define VL_LAZY_FORWARD(LIB, ret, name, params, args, fail)                          \
  ret name params {                                                                  \
    static const auto f = ::vl::agent::lazylib::Find<decltype(&name)>(LIB(), #name); \
    if (f) return f args;                                                            \
    return fail;                                                                     \
  }
