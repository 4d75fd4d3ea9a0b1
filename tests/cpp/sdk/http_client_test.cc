// The HTTP client's pieces that need no server: proxy settings from a
// scripted environment, and the body buffer (malloc'd while small, then a
// mapping of its own).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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
  // Together the cases fix an order. A non-empty REQUEST_METHOD disables proxies. Then comes the
  // scheme's upper-case variable, then its lower-case one, then ALL_PROXY, then all_proxy.
  // NO_PROXY is read before no_proxy, and an empty value counts as unset.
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
    // Answers from the case's map alone, so the real environment never affects the result. A name
    // absent from the map reads as nullopt; an empty string is passed through, for the function
    // itself to treat as unset.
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
    // Piece lengths cycle through 1 to 97 and letters through a to z, so the 2000 appends come in
    // many sizes that do not line up with any growth step.
    const std::string piece(static_cast<size_t>(i % 97) + 1, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(body.append(piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(body.text(), expected);

  // Within a reservation the buffer stays where it is.
  Body reserved;
  // After reserve(1000), one "x" and 999 "y" appends fill exactly the reservation, and none of
  // them may move the buffer.
  ASSERT_TRUE(reserved.reserve(1000));
  ASSERT_TRUE(reserved.append("x", 1));
  const uint8_t* where = reserved.data();
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(reserved.append("y", 1));
  EXPECT_EQ(reserved.data(), where);
  EXPECT_EQ(reserved.size(), 1000u);

  // The move hands over the same buffer, without a copy, and leaves the source empty.
  Body moved = std::move(reserved);
  EXPECT_EQ(moved.data(), where);
  EXPECT_TRUE(reserved.empty());
}

// Bytes that differ from their neighbours, so a misplaced copy shows.
std::string pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // A linear congruential generator: each byte is the state's top eight bits. The seed is
  // multiplied first, so nearby seeds start far apart.
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Across the switch from a malloc'd block to a mapping, and in pieces that
// do not line up with pages or with the growth steps.
TEST(Body, KeepsEveryByteAcrossTheSwitchToAMapping) {
  for (size_t piece : {size_t{1000}, size_t{4096}, size_t{70001}, size_t{300000}}) {
    // Three times kMappedFrom plus 12345 bytes, so the body passes the switch, grows well beyond
    // it and ends off any round size. The piece size doubles as the seed, so each run checks
    // different bytes.
    const std::string expected = pattern(3 * Body::kMappedFrom + 12345, static_cast<unsigned>(piece));
    Body body;
    for (size_t at = 0; at < expected.size(); at += piece) {
      ASSERT_TRUE(body.append(expected.data() + at, std::min(piece, expected.size() - at)));
    }
    EXPECT_TRUE(body.text() == expected) << piece;
  }
}

TEST(Body, ExtendGivesRoomThatCountsAsBody) {
  Body body;
  ASSERT_TRUE(body.append("ab", 2));
  // extend returns writable room that already counts in size() before anything is written to it.
  // Here 2 + kMappedFrom bytes cross into a mapping.
  auto room = body.extend(Body::kMappedFrom);  // crosses into a mapping
  ASSERT_TRUE(room.has_value());
  ASSERT_EQ(room->size(), Body::kMappedFrom);
  std::fill(room->begin(), room->end(), 'z');
  EXPECT_EQ(body.size(), Body::kMappedFrom + 2);
  EXPECT_EQ(body.text(), "ab" + std::string(Body::kMappedFrom, 'z'));
  // An extend that cannot be had returns nothing and leaves the size as it was.
  EXPECT_FALSE(body.extend(SIZE_MAX).has_value());
  EXPECT_EQ(body.size(), Body::kMappedFrom + 2);
}

TEST(Body, MoveIntoCopiesEverythingAndEmptiesTheBody) {
  // Small (malloc'd), mapped, and mapped over several copy steps.
  for (size_t size : {size_t{0}, size_t{5000}, Body::kMappedFrom + 1, (size_t{8} << 20) * 2 + 4097}) {
    const std::string expected = pattern(size, static_cast<unsigned>(size));
    Body body;
    ASSERT_TRUE(body.append(expected.data(), expected.size()));
    std::vector<uint8_t> out(size);
    body.move_into(out);
    EXPECT_TRUE(std::string(out.begin(), out.end()) == expected) << size;
    EXPECT_TRUE(body.empty());
    // After move_into the body holds no buffer at all, yet the append below must still work on it.
    EXPECT_EQ(body.data(), nullptr);
    ASSERT_TRUE(body.append("again", 5));  // still usable
    EXPECT_EQ(body.text(), "again");
  }
}

TEST(Body, RefusesWhatCannotBeHad) {
  Body body;
  ASSERT_TRUE(body.append("abc", 3));
  EXPECT_FALSE(body.reserve(SIZE_MAX));
  // A length of SIZE_MAX must be refused, and the contents stay "abc".
  EXPECT_FALSE(body.append("d", SIZE_MAX));
  EXPECT_EQ(body.text(), "abc");
}

}  // namespace
}  // namespace kelm::sdk
