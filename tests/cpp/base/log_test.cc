// The logging facade: discarded without a sink, delivered with one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/base/log.h"

namespace kelm::base::log {
namespace {

// Holds owned copies of each event's level, target and message, so the checks after the sink's
// scope do not depend on the event's storage.
struct Seen {
  Level level;
  std::string target, message;
};

TEST(Log, DiscardedWithoutSink) {
  // Requires that no sink is installed when the test starts; enabled() reports whether one is.
  ASSERT_FALSE(enabled());
  info("sdk", "nobody listens {}", 1);  // must simply return
  EXPECT_FALSE(enabled());
}

TEST(Log, ScopedSinkSeesEventsAndIsRemovedAfterwards) {
  std::vector<Seen> seen;
  {
    // The sink lasts only for this block. Leaving the block removes it, which the later enabled()
    // check and the unrecorded "dropped" message confirm.
    ScopedSink sink([&](const Event& e) { seen.push_back({e.level, std::string(e.target), std::string(e.message)}); });
    EXPECT_TRUE(enabled());
    // Arguments fill the {} placeholders from left to right.
    warn("sdk", "Gas coin {} is locked, excluding and retrying {} (attempt {}/{})", "0xab", "x", 1, 3);
    info("sdk::proxy_client", "Successfully fetched {} bytes from validator {}", 5, "http://a/");
  }
  EXPECT_FALSE(enabled());
  info("sdk", "dropped");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, Level::kWarn);
  EXPECT_EQ(seen[0].target, "sdk");
  EXPECT_EQ(seen[0].message, "Gas coin 0xab is locked, excluding and retrying x (attempt 1/3)");
  EXPECT_EQ(seen[1].level, Level::kInfo);
  EXPECT_EQ(seen[1].message, "Successfully fetched 5 bytes from validator http://a/");
  EXPECT_EQ(level_name(Level::kWarn), "WARN");
}

}  // namespace
}  // namespace kelm::base::log
