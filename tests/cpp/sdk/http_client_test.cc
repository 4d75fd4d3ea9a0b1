// The HTTP client's pieces that need no server: proxy settings from a
// scripted environment, and the growing body buffer.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelm/sdk/http_client.h"

namespace kelm::sdk {
namespace {

TEST(ProxyFromEnvironment, FollowsTheVariablesInOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Env env;
    std::string scheme;
    ProxySettings expected;
  };
  const Case cases[] = {
      {"nothing set", {}, "http", {"", ""}},
      {"upper case first", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http", {"http://up:1", ""}},
      {"lower case as fallback", {{"http_proxy", "http://low:1"}}, "http", {"http://low:1", ""}},
      {"an empty variable is unset", {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http", {"http://low:1", ""}},
      {"https reads its own variable", {{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://tls:1"}}, "https",
       {"http://tls:1", ""}},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://plain:1"}}, "https", {"", ""}},
      {"ALL_PROXY when the scheme's is unset", {{"ALL_PROXY", "socks5://all:1"}, {"all_proxy", "http://low:1"}}, "https",
       {"socks5://all:1", ""}},
      {"all_proxy as fallback", {{"all_proxy", "http://low:1"}}, "http", {"http://low:1", ""}},
      {"the scheme's variable wins over ALL_PROXY", {{"ALL_PROXY", "http://all:1"}, {"http_proxy", "http://low:1"}},
       "http", {"http://low:1", ""}},
      {"bypass list", {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, "http",
       {"http://up:1", "a.example"}},
      {"lower-case bypass list", {{"no_proxy", "b.example"}}, "https", {"", "b.example"}},
      {"a CGI environment uses no proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://up:1"}, {"ALL_PROXY", "http://all:1"}}, "http", {"", ""}},
      {"an empty REQUEST_METHOD is unset", {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://up:1"}}, "http",
       {"http://up:1", ""}},
  };
  for (const auto& c : cases) {
    const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(proxy_from_environment(c.scheme, lookup), c.expected) << c.what;
  }
}

TEST(Body, GrowsAndKeepsEveryByte) {
  Body body;
  EXPECT_TRUE(body.empty());
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece(static_cast<size_t>(i % 97) + 1, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(body.append(piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(body.text(), expected);

  // Within a reservation the buffer stays where it is.
  Body reserved;
  ASSERT_TRUE(reserved.reserve(1000));
  ASSERT_TRUE(reserved.append("x", 1));
  const uint8_t* where = reserved.data();
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(reserved.append("y", 1));
  EXPECT_EQ(reserved.data(), where);
  EXPECT_EQ(reserved.size(), 1000u);

  Body moved = std::move(reserved);
  EXPECT_EQ(moved.data(), where);
  EXPECT_TRUE(reserved.empty());
}

TEST(Body, RefusesWhatCannotBeHad) {
  Body body;
  ASSERT_TRUE(body.append("abc", 3));
  EXPECT_FALSE(body.reserve(SIZE_MAX));
  EXPECT_FALSE(body.append("d", SIZE_MAX));
  EXPECT_EQ(body.text(), "abc");
}

}  // namespace
}  // namespace kelm::sdk
