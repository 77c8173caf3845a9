/*
 * Opens libcurl with dlopen and fills a table of function pointers from it. A local guard owns the
 * handle until every lookup has succeeded, then the CurlLibrary object takes it over. Failure
 * gives a null result and a text in `error`.
 */
#include "curl_library.h"

#include <dlfcn.h>

namespace kelvra {

namespace {

// Owns a handle from dlopen(3) until the library is complete.
struct DlHandleDeleter {
  void operator()(void* handle) const { ::dlclose(handle); }
};

// Function is deduced from the CurlApi member passed in, so nothing checks that `name` belongs to
// that member's signature.
template <typename Function>
bool lookUp(void* handle, const char* name, Function& function, std::string& error) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    // A symbol can exist with a null address; dlerror then has no message and the fallback text is
    // used.
    const char* why = ::dlerror();
    error = why != nullptr ? why : std::string(name) + ": symbol not found";
    return false;
  }
  // POSIX guarantees that a data pointer from dlsym converts to a function
  // pointer.
  function = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace

std::unique_ptr<CurlLibrary> CurlLibrary::load(const char* soname, std::string& error) {
  // RTLD_NODELETE: OpenSSL, pulled in by libcurl, registers exit handlers
  // that must find its code still mapped.
  std::unique_ptr<void, DlHandleDeleter> handle(
      ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : std::string(soname) + ": cannot be loaded";
    return nullptr;
  }

  CurlApi api{};
  void* h = handle.get();
  // The && chain stops at the first failed lookup, so `error` names that symbol.
  bool found = lookUp(h, "curl_global_init", api.global_init, error) &&
               lookUp(h, "curl_global_cleanup", api.global_cleanup, error) &&
               lookUp(h, "curl_easy_init", api.easy_init, error) &&
               lookUp(h, "curl_easy_cleanup", api.easy_cleanup, error) &&
               lookUp(h, "curl_easy_setopt", api.easy_setopt, error) &&
               lookUp(h, "curl_easy_perform", api.easy_perform, error) &&
               lookUp(h, "curl_easy_getinfo", api.easy_getinfo, error) &&
               lookUp(h, "curl_easy_strerror", api.easy_strerror, error) &&
               lookUp(h, "curl_slist_append", api.slist_append, error) &&
               lookUp(h, "curl_slist_free_all", api.slist_free_all, error) &&
               lookUp(h, "curl_url", api.url, error) &&
               lookUp(h, "curl_url_set", api.url_set, error) &&
               lookUp(h, "curl_url_get", api.url_get, error) &&
               lookUp(h, "curl_url_cleanup", api.url_cleanup, error) &&
               lookUp(h, "curl_free", api.free, error);
  // The guard closes the handle on this return.
  if (!found) return nullptr;
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<CurlLibrary>(new CurlLibrary(handle.release(), api));
}

// Gives up the handle, but RTLD_NODELETE keeps the code mapped.
CurlLibrary::~CurlLibrary() { ::dlclose(handle_); }

}  // namespace kelvra
