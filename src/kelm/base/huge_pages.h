// Huge pages for large buffers that are about to be written in full.
//
// A freshly allocated buffer of many MiB has no pages yet: the first write
// to each 4 KiB page faults into the kernel, which for 64 MiB means 16,384
// faults and costs more time than encrypting the data. `advise_huge_pages`
// asks the kernel to back the buffer's 2 MiB-aligned interior with
// transparent huge pages, one fault per 2 MiB. It is advice only: the
// contents do not change, and where huge pages are off or unavailable the
// kernel ignores it (as does this function on buffers too small to hold an
// aligned 2 MiB page).
//
// Only for memory the caller has just allocated and owns outright (a new
// result object), never for memory handed in by someone else.
#pragma once

#include <cstdint>
#include <span>

namespace kelm::base {

void advise_huge_pages(std::span<uint8_t> fresh);

}  // namespace kelm::base
