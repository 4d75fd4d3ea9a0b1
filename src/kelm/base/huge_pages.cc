#include "kelm/base/huge_pages.h"

#include <sys/mman.h>

namespace kelm::base {

void advise_huge_pages(std::span<uint8_t> fresh) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(fresh.data());
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + fresh.size()) & ~(kHugePage - 1);
  // A refusal (a kernel without transparent huge pages) changes nothing.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)fresh;
#endif
}

}  // namespace kelm::base
