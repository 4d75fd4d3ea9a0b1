// ThreadSanitizer's report of glibc freeing the thread-local storage of a
// finished thread, shown without the module; tests/sanitize/tsan.supp says
// why it is left out. One file, built twice: as a library loaded with
// dlopen() (as Python loads the module), whose thread-local a thread sets,
// and as the program that starts such threads, detached (as CPython's are),
// sixteen at a time.
//
//   g++ -std=c++2b -g -fsanitize=thread -fPIC -shared -DTHE_LIBRARY dynamic_tls_race.cc -o library.so
//   g++ -std=c++2b -g -fsanitize=thread dynamic_tls_race.cc -o dynamic_tls_race
//   ./dynamic_tls_race ./library.so 16   # "data race": free in _dl_deallocate_tls
//   ./dynamic_tls_race ./library.so 4    # none: few enough stacks that glibc keeps them all
//
// A library loaded by dlopen() gets its thread-locals in a block that glibc
// allocates on the thread's first use and frees with the thread's stack.
// glibc keeps the stacks of ended threads (up to 40 MiB) for new threads;
// past that it frees the oldest, with their blocks (_dl_deallocate_tls), on
// whichever thread is starting or ending a thread then. It frees only
// stacks whose thread the kernel has marked ended (the thread id it clears
// at the thread's very end), under a lock of its own; ThreadSanitizer sees
// neither, and a detached thread is joined by nobody, so nothing orders the
// dead thread's writes before the free as far as it can tell. Joined
// threads, or a library linked at start (its thread-locals in the static
// block, never freed apart), give no report.
#include <memory>

#ifdef THE_LIBRARY

thread_local std::weak_ptr<int> remembered;

extern "C" void remember(const std::shared_ptr<int>* value) { remembered = *value; }

#else

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using Remember = void (*)(const std::shared_ptr<int>*);
Remember remember = nullptr;
const std::shared_ptr<int> value = std::make_shared<int>(1);

void* thread_main(void*) {
  remember(&value);
  usleep(2000);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: dynamic_tls_race LIBRARY THREADS_AT_ONCE\n", stderr);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  remember = reinterpret_cast<Remember>(dlsym(library, "remember"));
  const int at_once = std::atoi(argv[2]);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < at_once; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, thread_main, nullptr) != 0) return 1;
      pthread_detach(thread);
    }
    usleep(20000);
  }
  std::puts("done");
  return 0;
}

#endif
