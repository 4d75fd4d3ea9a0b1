// Differential test: parses the shared corpus with kelm::url and with Node's
// built-in URL class and requires the same href (or the same failure), apart
// from the deliberate differences named in known_difference(): places where
// Node 20 follows an older edition of the URL Standard, Node bugs, and IDNA
// checks that ICU applies and Node skips.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "kelm/url/url.h"
#include "url_corpus.h"

namespace {

using kelm::url::parse;
using kelm::url::Url;
using kelm::url::testing::CorpusEntry;

constexpr const char* kNode = "/usr/bin/node";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    const size_t hit = s.find(from, pos);
    out += s.substr(pos, hit - pos);
    if (hit == std::string_view::npos) return out;
    out += to;
    pos = hit + from.size();
  }
}

// Our result as the oracle prints it: "+href" or "-".
std::string ours(const CorpusEntry& entry) {
  std::optional<Url> base;
  if (!entry.base.empty()) {
    auto b = parse(entry.base);
    if (!b) return "-";
    base = *b;
  }
  auto url = parse(entry.input, base ? &*base : nullptr);
  return url ? "+" + std::string(url->href()) : "-";
}

bool has_opaque_base(const CorpusEntry& entry) {
  if (entry.base.empty()) return false;
  auto base = parse(entry.base);
  return base && base->has_opaque_path();
}

// True when `node` is `mine` with one '/' removed.
bool differs_by_one_slash(const std::string& mine, const std::string& node) {
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i] == '/' && mine.substr(0, i) + mine.substr(i + 1) == node) return true;
  }
  return false;
}

// True when the first path segment of a "+file://..." result starts like a
// drive letter but is longer ("u:x").
bool drive_letter_prefix(const std::string& result) {
  if (!result.starts_with("+file://")) return false;
  const size_t slash = result.find('/', 8);
  if (slash == std::string::npos || slash + 3 >= result.size()) return false;
  const char a = result[slash + 1] | 0x20, b = result[slash + 2];
  return a >= 'a' && a <= 'z' && (b == ':' || b == '|') && result[slash + 3] != '/';
}

bool has_right_to_left_letter(std::string_view input) {
  for (unsigned char c : input) {
    if (c >= 0xD6 && c <= 0xDF) return true;  // lead bytes of U+0580..U+07FF
  }
  return false;
}

// True when a successful result still has a "." or ".." path segment, which
// a conforming serializer never produces (the "scheme:/." prefix aside).
bool has_dot_segment(const std::string& result) {
  if (result[0] != '+') return false;
  const std::string path = result.substr(0, result.find_first_of("?#"));
  for (size_t i = path.find(":/"); (i = path.find("/.", i + 1)) != std::string::npos;) {
    const size_t end = path[i + 2] == '.' ? i + 3 : i + 2;
    if (path[i - 1] != ':' && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

// `input` lower-cased, without tabs and newlines.
std::string normalized(std::string_view input) {
  std::string lower;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') {
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return lower;
}

bool mentions_double_dot(std::string_view input) {
  const std::string lower = normalized(input);
  return lower.find("..") != std::string::npos || lower.find("%2e") != std::string::npos;
}

// Names the deliberate difference that explains `mine` != `node`, if any.
// The first three are places where Node 20 follows an older edition of the
// URL Standard; the rest are Node bugs or stricter IDNA checks on our side.
std::optional<std::string> known_difference(const CorpusEntry& entry, const std::string& mine,
                                            const std::string& node) {
  // The path percent-encode set includes '^' in the current standard.
  if (replace_all(mine, "%5E", "^") == replace_all(node, "%5E", "^")) {
    return "'^' encoded in paths";
  }
  // A space ending an opaque path before '?' or '#' is kept as "%20" so the
  // serialization reparses to the same path.
  if (const size_t end = mine.find_first_of("?#");
      end != std::string::npos && end >= 3 && mine.compare(end - 3, 3, "%20") == 0) {
    if (node.size() + 2 == mine.size() && node.compare(0, end - 3, mine, 0, end - 3) == 0 &&
        node[end - 3] == ' ' && node.compare(end - 2, std::string::npos, mine, end) == 0) {
      return "space before ?/# in opaque path";
    }
  }
  // ASCII hosts are only lower-cased; Node also validates "xn--" labels.
  const bool input_has_xn = normalized(entry.input).find("xn--") != std::string::npos;
  if (mine[0] == '+' && node == "-" && input_has_xn) {
    return "ASCII xn-- label not validated";
  }
  // Only "#..." resolves against a base like "about:blank"; Node accepts
  // any reference that contains a '#'.
  if (mine == "-" && node[0] == '+' && has_opaque_base(entry)) {
    return "reference against opaque-path base (Node bug)";
  }
  // "foo:/.." has the path "/" (one empty segment); Node drops it.
  if (differs_by_one_slash(mine, node) && mentions_double_dot(entry.input)) {
    return "'..' emptying a non-special path (Node bug)";
  }
  // Node leaves "." and ".." unresolved after segments such as ".a" or ".|".
  if (mine[0] == '+' && has_dot_segment(node)) return "dot segment left in path (Node bug)";
  // Only exactly two code points form a drive letter; Node treats "u:x" as
  // one when shortening the path.
  if (mine[0] == '+' && drive_letter_prefix(node)) return "drive-letter prefix (Node bug)";
  // CheckBidi (RFC 5893): e.g. a label with right-to-left characters may not
  // start with a digit. ICU enforces it; Node barely does.
  if (mine == "-" && node[0] == '+' && has_right_to_left_letter(entry.input)) {
    return "IDNA CheckBidi";
  }
  // UTS #46 (Unicode 15.1) rejects "xn--" labels whose Punycode decodes to
  // nothing or to ASCII only ("xn--a-"); Node accepts them.
  if (mine == "-" && node[0] == '+' && input_has_xn) {
    return "xn-- label decoding to ASCII";
  }
  return std::nullopt;
}

TEST(url_node, MatchesNodeUrlClass) {
  if (access(kNode, X_OK) != 0) GTEST_SKIP() << kNode << " not found";
  const std::vector<CorpusEntry> corpus = kelm::url::testing::url_corpus();

  const std::filesystem::path dir = ::testing::TempDir();
  const std::string tag = std::to_string(getpid());
  const std::filesystem::path in_path = dir / ("url_corpus_" + tag + ".txt");
  const std::filesystem::path out_path = dir / ("url_node_" + tag + ".txt");
  {
    std::ofstream in(in_path, std::ios::binary);
    for (const CorpusEntry& e : corpus) {
      in << hex(e.input) << ' ' << (e.base.empty() ? "-" : hex(e.base)) << '\n';
    }
  }
  const std::string command = std::string(kNode) + " " + KELM_SOURCE_DIR +
                              "/tests/cpp/url/url_oracle.js " + in_path.string() + " " +
                              out_path.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::ifstream out(out_path, std::ios::binary);
  std::vector<std::string> node_results;
  for (std::string line; std::getline(out, line);) node_results.push_back(line);
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  ASSERT_EQ(node_results.size(), corpus.size());

  std::map<std::string, int> deliberate;
  int matched = 0, rejected = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string mine = ours(corpus[i]);
    const std::string& node = node_results[i];
    if (mine == node) {
      ++matched;
      rejected += mine == "-";
      continue;
    }
    if (auto why = known_difference(corpus[i], mine, node)) {
      ++deliberate[*why];
      continue;
    }
    ADD_FAILURE() << "input \"" << corpus[i].input << "\" base \"" << corpus[i].base
                  << "\"\n  ours: " << mine << "\n  node: " << node;
  }
  std::cout << matched << " of " << corpus.size() << " inputs identical to Node";
  for (const auto& [why, count] : deliberate) std::cout << "; " << count << " x " << why;
  std::cout << '\n';
  // The corpus must keep exercising both outcomes.
  EXPECT_GT(matched - rejected, static_cast<int>(corpus.size() / 2));
  EXPECT_GT(rejected, static_cast<int>(corpus.size() / 10));
}

}  // namespace
