// Table-driven conversion tests: every case changes a copy of one golden
// wire message, converts it, and either expects the exact failure text or
// checks the converted record.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelm/rpc/api/conversion_error.h"

namespace kelm::testing {

template <class Wire>
struct FailureCase {
  const char* label;
  std::function<void(Wire&)> mutate;
  std::string error;  // the whole text
};

template <class Wire, class Record>
struct AcceptedCase {
  const char* label;
  std::function<void(Wire&)> mutate;
  std::function<void(const Record&)> check;
};

inline std::string failure_text(const std::string& error) { return error; }
inline std::string failure_text(const ::kelm::rpc::TryFromProtoError& error) { return error.message(); }

template <class Wire, class Convert, class Cases>
void expect_failures(const Wire& golden, Convert convert, const Cases& cases) {
  for (const auto& c : cases) {
    Wire wire = golden;
    c.mutate(wire);
    auto converted = convert(wire);
    if (converted.has_value()) {
      ADD_FAILURE() << c.label << ": converted";
      continue;
    }
    EXPECT_EQ(failure_text(converted.error()), c.error) << c.label;
  }
}

template <class Wire, class Convert, class Cases>
void expect_accepted(const Wire& golden, Convert convert, const Cases& cases) {
  for (const auto& c : cases) {
    Wire wire = golden;
    c.mutate(wire);
    auto converted = convert(wire);
    if (!converted.has_value()) {
      ADD_FAILURE() << c.label << ": " << failure_text(converted.error());
      continue;
    }
    c.check(*converted);
  }
}

}  // namespace kelm::testing
