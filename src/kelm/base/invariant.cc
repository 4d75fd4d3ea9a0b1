/*
 * Reports a failed invariant on standard error with the thread name and source location, then
 * aborts.
 */
#include "kelm/base/invariant.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace kelm::base {

void invariant_failure(std::string_view message, std::source_location where) {
  char name[64] = "<unnamed>";
  // Falls back to "<unnamed>" when the name lookup fails or the thread has no name.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    std::snprintf(name, sizeof name, "<unnamed>");
  }
  std::fprintf(stderr, "thread '%s' failed an invariant at %s:%u:%u:\n%.*s\n", name,
               where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()), static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelm::base
