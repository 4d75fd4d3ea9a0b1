// A general error that is just its message text, for failures whose only
// contract is the text users read.
#pragma once

#include <string>

namespace kelm::base {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace kelm::base
