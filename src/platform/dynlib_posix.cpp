/*
 * Loads a shared library on construction, keeping either its handle or the loader's error text,
 * and looks symbols up through that handle.
 */
#include "platform/dynlib.hpp"

#include <dlfcn.h>

namespace pelk::platform {

SharedLibrary::SharedLibrary(const char* name) : handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why ? why : "cannot open shared library";
  }
}

void* SharedLibrary::Symbol(const char* symbol) const { return handle_ ? ::dlsym(handle_, symbol) : nullptr; }

}  // namespace pelk::platform
