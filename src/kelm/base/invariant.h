// The one way to stop the process on a broken internal expectation.
//
// Only for invariants of this code (never for bad input from a user or a
// node, which must come back as an error value). Writes the thread's name,
// the source location and the message to standard error, then aborts.
#pragma once

#include <source_location>
#include <string_view>

namespace kelm::base {

[[noreturn]] void invariant_failure(std::string_view message,
                                    std::source_location where = std::source_location::current());

// Checks `condition`; on failure reports `message` and aborts.
inline void expect_invariant(bool condition, std::string_view message,
                             std::source_location where = std::source_location::current()) {
  if (!condition) [[unlikely]]
    invariant_failure(message, where);
}

}  // namespace kelm::base
