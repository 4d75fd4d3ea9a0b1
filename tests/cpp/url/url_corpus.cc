/*
 * Builds a fixed list of URL test inputs, each paired with a base string that is empty when the
 * input stands alone. Hand-written cases come first, then every relative reference against every
 * base, then 500 absolute inputs and 150 relative ones assembled from piece lists. All generated
 * picks draw from one std::mt19937 in sequence, so adding an item to a list or reordering the
 * draws changes every later generated input, while the hand-written part stays the same.
 */
#include "url_corpus.h"

#include <random>
#include <string_view>

namespace kelm::url::testing {
namespace {

// Inputs that exercise one tricky rule each.
const char* const kTricky[] = {
    "http://example.com/",
    "HTTP://EXAMPLE.COM:80/A/./B/../C?Q#F",
    " \t\nhttp://a.b/c d\t?e f#g h \x01",
    "http:example.com",
    "http:/example.com",
    "http:\\\\example.com\\x\\y",
    "https:////example.com///",
    "ws:\\/\\/h",
    "wss:h:443",
    "ftp://u:p@h:21/f;type=a",
    "http://user:pass:word@host/",
    "http://a@b@c@d/",
    "http://@h/",
    "http://:@h/",
    "http://%40:%3A@h/",
    "http://h:0/",
    "http://h:00000000080/",
    "http://h:65535/",
    "http://h:65536/",
    "http://h: 80/",
    "http://h:80 /",
    "http://h:+80/",
    "http://h:1\t2/",
    "http://[::1]:/",
    "http://h%2Ecom/",
    "http://h%252Ecom/",
    "http://h%2/",
    "http://%41.com",
    "http://a.b.c.d.e.f/",
    "http://0/",
    "http://0.0/",
    "http://00/",
    "http://08/",
    "http://0x100000000/",
    "http://0xffffffff/",
    "http://0Xffffffff/",
    "http://1.0x.010.10/",
    "http://255.255.255.255.",
    "http://256.0.0.1/",
    "http://0.0.0.256/",
    "http://1.2.3.4.5.6/",
    "http://1.2.3.4e/",
    "http://1.2.3.0xg/",
    "http://1.2.3.00x/",
    "http://.1.2.3/",
    "http://1.2.3../",
    "http://..1/",
    "http://a.1/",
    "http://a.0x/",
    "http://a.0xg/",
    "http://09.a/",
    "http://[::]/",
    "http://[0::0]/",
    "http://[::127.0.0.1]/",
    "http://[::ffff:127.0.0.1]/",
    "http://[1:2::3:4]/",
    "http://[1:2:3:4:5:6::7]/",
    "http://[1:2:3:4:5:6:7::]/",
    "http://[::1:2:3:4:5:6:7]/",
    "http://[1:2:3:4:5:6:7:8::]/",
    "http://[1:2:3:4::5:6:7:8]/",
    "http://[0:0:1:0:0:1:0:0]/",
    "http://[1:0:0:0:1:0:0:0]/",
    "http://[::1.2.3.4.5]/",
    "http://[::1.2..3]/",
    "http://[::.1.2.3]/",
    "http://[::1.2.3.]/",
    "http://[::1:1.2.3.4]/",
    "http://[::fffff]/",
    "http://[g::1]/",
    "http://[::1]]/",
    "http://[[::1]/",
    "http://[::1%25eth0]/",
    "http://[::1] /",
    "foo://[::1]/",
    "foo://[::1x]/",
    "foo://[/",
    "foo://]/",
    "foo://a[b/",
    "foo://%41%zz/",
    "foo://\xe2\x98\x95/",
    "foo://a:b@c:1/d?e#f",
    "foo://h:65536/",
    "foo:/",
    "foo:",
    "foo:?",
    "foo:#",
    "foo:/..",
    "foo:/./",
    "foo://h/..",
    "foo:/.//",
    "foo:////x",
    "foo:/a/..//b/../c",
    "foo:opaque path here",
    "foo:a ?b",
    "foo:a  #b",
    "foo:a\t ?b",
    "mailto:\xc3\xbc@\xc3\xbc.de",
    "javascript:/* */alert(1)",
    "data:,A%20brief%20note",
    "blob:https://example.com/uuid",
    "urn:isbn:9780307476463",
    "web+demo:/.//not-a-host/",
    "web+demo:/path/..//not-a-host/",
    "a1.+-:b",
    "1a:b",
    "+a:b",
    "a!:b",
    "http://h/%2e",
    "http://h/%2E/",
    "http://h/a/%2e%2E",
    "http://h/a/%2e%2e/",
    "http://h/a/.%2e%2e",
    "http://h/a/...",
    "http://h/a/%2e%",
    "http://h/a/..%2f",
    "http://h/a/.\\.\\b",
    "http://h/\\..\\..\\x",
    "http://h/%",
    "http://h/%x",
    "http://h/%%41",
    "http://h/ \"#\"",
    "http://h/{}|^`",
    "http://h/?{}|^`'\"",
    "http://h/#{}|^`'\"",
    "http://h/\x7f\x01?\x7f\x01#\x7f\x01",
    "http://h/\xe2\x80\xa8",
    "http://h/\xf0\x9f\x92\xa9?\xf0\x9f\x92\xa9#\xf0\x9f\x92\xa9",
    "http://h/\xef\xbf\xbf\xf4\x8f\xbf\xbf",
    "http://h/\xc0\xaf",
    "http://h/\xe0\x80\xaf",
    "http://h/\xf0\x9f\x98",
    "http://h/\xf0\x9f\x98x",
    "http://h/\xf4\x90\x80\x80",
    "http://h/\xed\xa0\x80\xed\xb0\x80",
    "http://h/\xfe\xff",
    "http://\xf0\x9f\x92\xa9.la/",
    "http://\xe2\x98\x83.net/",
    "http://\xc3\xbc\xc3\x9f.example/",
    "http://XN--TDA.com/",
    "http://xn--tda.xn--zca.\xc3\xbc/",
    "http://\xe3\x80\x82/",
    "http://a\xe3\x80\x82" "b\xef\xbc\x8e" "c\xef\xbd\xa1" "d/",
    "http://\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3/",
    "http://\xe2\x84\xa6.com/",
    "http://\xc3\x9f/",
    "http://\xcf\x82.com/",
    "http://\xe2\x80\x8c.com/",
    "http://a\xe2\x80\x8c" "b.com/",
    "http://\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9.com/",
    "http://\xd7\x90" "1.com/",
    "http://1\xd7\x90.com/",
    "http://\xcc\x81" "a.com/",
    "http://\xef\xbb\xbf" "a.com/",
    "http://%ef%bc%85/",
    "http://%e2%80%ae/",
    "http://%c3%bc/",
    "http://%c3/",
    "http://\xc3\xbc%2E" "com/",
    "http://\xc3\xbc%00/",
    "http://\xe2\x91\xa0.com/",
    "http://\xe2\x92\x88/",
    "http://\xef\xb9\x92.com/",
    "http://\xc3\xbc.1.2.3/",
    "http://\xc3\xbc.0x1/",
    "http://\xef\xbc\x90\xef\xbd\x98\xef\xbc\x91/",
    "file:",
    "file:/",
    "file://",
    "file:///",
    "file:////",
    "file://///x",
    "file:\\\\\\x",
    "file:/C|/x",
    "file:C|x",
    "file:C:",
    "file:///C:",
    "file:///C:/..",
    "file:///C:/../../D:/x",
    "file:///c|",
    "file:///1:/x",
    "file:///CC:/x",
    "file://C|",
    "file://C|/..",
    "file://localhost",
    "file://localhost/",
    "file://localhost./",
    "file://loCALhost:/",
    "file://xn--tda/",
    "file://127.0.0.1/x",
    "file://0x7f.1/x",
    "file://h/C:/..",
    "file:?",
    "file:#",
    "file:..",
    "file:/a/../..",
    "file:///a%2e%2e/b",
    "file:///%2e%2e/x",
    "file://h/a\\b",
};

// Relative references tried against every base.
const char* const kRelative[] = {
    "",       "/",       "//",        "///",       "////h/x",  "//h",      "//h:1/x",
    "//@h",   "?q",      "#f",        "?",         "#",        "..",       "../x",
    "./",     ".",       "a",         "a/",        "\\x",      "\\\\h\\x", "/.//x",
    "/..//x", "C:",      "C|/x",      "/C|/x",     "//C|/x",   "x:y",      "http:x",
    "file:x", "foo:x",   "//\xc3\xbc/", "%2e%2e/x", "a?b#c",   " \t/x\n ", ";x",
    "../../../../../x",
};

// Generated absolute inputs pick one item from each of these lists.
const char* const kSchemes[] = {"http", "HTTPS", "ws", "wss", "ftp", "file", "foo",
                                "web+x", "mailto", "a.b-c", "FiLe"};
// Variations on the slashes after the scheme: none through four, backslashes mixed in, and a space
// or tab in front.
const char* const kSeparators[] = {"://", ":/", ":", ":\\\\", ":///", ":\\/", ":/\\",
                                   ":////", ": //", ":\t//"};
// Three of the thirteen entries are empty, so about 3 in 13 picks have no userinfo; the rest add
// an @ with contents such as repeated @ signs, escapes, UTF-8, a space or a backslash.
const char* const kUserinfo[] = {"", "", "", "user@", "u:p@", "u:p:q@", "@", ":@", "a@b@",
                                 "%40@", "\xc3\xbc:\xc3\x9f@", "u p@", "u\\p@"};
// Hosts cover names, dotted and hex IPv4 forms at and past the 32-bit limit (4294967295 and
// 4294967296), bracketed IPv6 including unclosed and double-compressed forms, UTF-8 and punycode
// labels, escapes, drive letters and an empty host.
const char* const kHosts[] = {
    "example.com", "EXAMPLE.COM", "ex%41mple.com", "0x7f.1", "127.0.0.1", "0177.0.0.1",
    "4294967295", "4294967296", "1.2.3", "1.2.3.4.", "09", "0x", "a.0x1", "[::1]",
    "[1:2:3:4:5:6:7:8]", "[::ffff:1.2.3.4]", "[1::]", "[::1", "[1::2::3]", "\xc3\xbc.com",
    "xn--tda.com", "xn--", "a%zz", "a b", "\xe2\x98\x95.example", "", "localhost",
    "LOCALHOST", "C:", "c|", "a..b", "\xef\xbc\xa1.com", "%e2%98%95", "a^b", "a%2Fb", "_x_",
};
// Ports: empty in three of thirteen picks, a bare colon, values at and past 65535, one with a
// non-digit, and one with a leading zero.
const char* const kPorts[] = {"", "", "", ":", ":0", ":80", ":443", ":21", ":65535",
                              ":65536", ":8a", ":021", ":99999"};
// Paths mix plain and escaped dot segments, backslashes, drive letters, a lone % and characters
// outside the usual path set.
const char* const kPaths[] = {"", "/", "/a/b", "/./a/../b", "/%2e/", "/%2E%2e/x", "/a\\b",
                              "\\..\\c", "/C:/x", "/c|/..", "/\xc3\xa4/ ", "/a b/c",
                              "//x", "/.//x", "/a/..", "/%", "/{x}^`"};
// "?a#b" leaves a fragment inside the query piece, and the fragment list can then add a second
// one.
const char* const kQueries[] = {"", "", "?", "?a=b c", "?'\"<>", "?\xc3\xbc", "?a#b"};
const char* const kFragments[] = {"", "", "#", "#a b", "#`<>", "#\xc3\xbc", "##"};

// Returns one array element chosen uniformly. The distribution's bounds are inclusive, hence N -
// 1, and N comes from the array type, so a list can grow without a size to update.
template <typename T, size_t N>
const char* pick(std::mt19937& rng, const T (&items)[N]) {
  return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// Inserts a tab, newline or leading/trailing space now and then.
std::string sprinkle_whitespace(std::mt19937& rng, std::string s) {
  // Roll 0 inserts a tab and roll 1 a newline at a position from 0 to s.size(), so the character
  // can land before the first or after the last; roll 2 adds two leading spaces and a trailing
  // space plus a form feed; rolls 3 to 9, about 7 in 10, leave the string unchanged.
  const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
  // On an empty string the tab and newline rolls insert nothing and draw no position, though roll
  // 2 still wraps it.
  if (roll == 0 && !s.empty()) {
    s.insert(std::uniform_int_distribution<size_t>(0, s.size())(rng), "\t");
  } else if (roll == 1 && !s.empty()) {
    s.insert(std::uniform_int_distribution<size_t>(0, s.size())(rng), "\n");
  } else if (roll == 2) {
    s = "  " + s + " \x0c";
  }
  return s;
}

}  // namespace

// Built once on the first call and returned by reference, so the relative loop and the random base
// choice use the same ten bases.
const std::vector<std::string>& corpus_bases() {
  static const std::vector<std::string> bases = {
      "http://u:p@example.com:81/a/b/c?q#f",
      "https://example.com",
      "file:///C:/dir/file?q",
      "file://host/share/x",
      "file:///",
      "foo://h/a/b",
      "foo:/a/b",
      "foo:///a",
      "about:blank",
      "mailto:a?b#c",
  };
  return bases;
}

// Fixed order: hand-written inputs with an empty base, then the 36 relative references paired with
// each of the 10 bases (360 entries), then the generated inputs.
std::vector<CorpusEntry> url_corpus() {
  std::vector<CorpusEntry> corpus;
  for (const char* input : kTricky) corpus.push_back({input, ""});
  for (const std::string& base : corpus_bases()) {
    for (const char* input : kRelative) corpus.push_back({input, base});
  }

  // With a fixed seed, runs on the same standard library produce the same generated inputs; the
  // distributions' exact output is left to the library.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 500; ++i) {
    std::string s = std::string(pick(rng, kSchemes)) + pick(rng, kSeparators) +
                    pick(rng, kUserinfo) + pick(rng, kHosts) + pick(rng, kPorts) +
                    pick(rng, kPaths) + pick(rng, kQueries) + pick(rng, kFragments);
    // Whitespace is added after assembly, so it can land inside any piece.
    corpus.push_back({sprinkle_whitespace(rng, std::move(s)), ""});
  }
  // Generated relative references: path, query and fragment pieces only.
  for (int i = 0; i < 150; ++i) {
    // A kRelative prefix is followed by path, query and fragment pieces, so "a?b#c" plus "/a/b"
    // gives "a?b#c/a/b", with path text after a query and a fragment.
    std::string s = std::string(pick(rng, kRelative)) + pick(rng, kPaths) +
                    pick(rng, kQueries) + pick(rng, kFragments);
    const auto& bases = corpus_bases();
    // Elements of a braced list are evaluated in order, so the whitespace roll draws from rng
    // before the base index; swapping the two changes both.
    corpus.push_back({sprinkle_whitespace(rng, std::move(s)),
                      bases[std::uniform_int_distribution<size_t>(0, bases.size() - 1)(rng)]});
  }
  return corpus;
}

}  // namespace kelm::url::testing
