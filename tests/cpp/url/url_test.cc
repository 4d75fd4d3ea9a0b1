// Hand-picked cases for each parser state and host form, with the expected
// serialization worked out from the WHATWG URL Standard.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kelm/url/url.h"

namespace {

using kelm::url::parse;
using kelm::url::Url;

constexpr const char* kFail = nullptr;

struct Case {
  std::string_view input;
  const char* base;      // nullptr: no base
  const char* expected;  // nullptr (kFail): parse fails
};

std::string describe(const Case& c) {
  std::string s = "input \"" + std::string(c.input) + "\"";
  if (c.base != nullptr) s += " against \"" + std::string(c.base) + "\"";
  return s;
}

void check_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    std::optional<Url> base;
    if (c.base != nullptr) {
      auto b = parse(c.base);
      ASSERT_TRUE(b.has_value()) << "base fails: " << b.error().description;
      base = *b;
    }
    auto url = parse(c.input, base ? &*base : nullptr);
    if (c.expected == kFail) {
      if (url) {
        ADD_FAILURE() << "parsed as " << url->href();
      } else {
        EXPECT_FALSE(url.error().description.empty());
      }
    } else {
      ASSERT_TRUE(url.has_value()) << "failed: " << url.error().description;
      EXPECT_EQ(url->href(), c.expected);
      // A serialization parses back to itself.
      auto again = parse(url->href());
      ASSERT_TRUE(again.has_value()) << again.error().description;
      EXPECT_EQ(again->href(), url->href());
    }
  }
}

TEST(url_parse, SchemeAndPreprocessing) {
  check_cases({
      {"  \t HTTP://EXAMPLE.COM/ \n ", nullptr, "http://example.com/"},
      {"ht\ttp://ex\nample.com/p\ra", nullptr, "http://example.com/pa"},
      {"\x01http://a/\x1f", nullptr, "http://a/"},
      {std::string_view("\0http://a/\0", 11), nullptr, "http://a/"},
      {"a+b-c.D9:x", nullptr, "a+b-c.d9:x"},
      {"HtTp:example.com", nullptr, "http://example.com/"},
      {"http:\\\\example.com\\a", nullptr, "http://example.com/a"},
      {"http:/example.com/", nullptr, "http://example.com/"},
      {"https:///example.com/", nullptr, "https://example.com/"},
      {"1http://a/", nullptr, kFail},
      {"", nullptr, kFail},
      {"  ", nullptr, kFail},
      {"//example.com/", nullptr, kFail},
      {"http://", nullptr, kFail},
  });
}

TEST(url_parse, UserInfo) {
  check_cases({
      {"http://user:pa:ss@host/", nullptr, "http://user:pa%3Ass@host/"},
      {"http://a@b@c/", nullptr, "http://a%40b@c/"},
      {"http://:@host/", nullptr, "http://host/"},
      {"http://:p@host/", nullptr, "http://:p@host/"},
      {"http://\xc3\xbc \xc3\x9f:\"<>@h/", nullptr, "http://%C3%BC%20%C3%9F:%22%3C%3E@h/"},
      {"http://a;=[]|@h/", nullptr, "http://a%3B%3D%5B%5D%7C@h/"},
      {"foo://u:p@h:1/", nullptr, "foo://u:p@h:1/"},
      {"http://user@/", nullptr, kFail},
      {"http://@/x", nullptr, kFail},
      {"http://u@:80/", nullptr, kFail},
  });
}

TEST(url_parse, Port) {
  check_cases({
      {"http://h:80/", nullptr, "http://h/"},
      {"https://h:443", nullptr, "https://h/"},
      {"ws://h:80/", nullptr, "ws://h/"},
      {"wss://h:443/", nullptr, "wss://h/"},
      {"ftp://h:21/", nullptr, "ftp://h/"},
      {"http://h:443/", nullptr, "http://h:443/"},
      {"http://h:0080/", nullptr, "http://h/"},
      {"http://h:0/", nullptr, "http://h:0/"},
      {"http://h:65535/", nullptr, "http://h:65535/"},
      {"http://h:/", nullptr, "http://h/"},
      {"foo://h:80/", nullptr, "foo://h:80/"},
      {"http://h:8080?x", nullptr, "http://h:8080/?x"},
      {"http://h:65536/", nullptr, kFail},
      {"http://h:99999999999999999999/", nullptr, kFail},
      {"http://h:8a/", nullptr, kFail},
      {"http://h:-1/", nullptr, kFail},
      {"http://:80/", nullptr, kFail},
      {"file://h:80/", nullptr, kFail},
  });
}

TEST(url_parse, Domains) {
  check_cases({
      {"http://ExAmPle.CoM", nullptr, "http://example.com/"},
      {"http://ex%61mple.com/", nullptr, "http://example.com/"},
      {"http://example.com./", nullptr, "http://example.com./"},
      {"http://a..b/", nullptr, "http://a..b/"},
      {"http://a_b-/", nullptr, "http://a_b-/"},
      // ASCII domains are only lower-cased, whatever UTS #46 thinks of them.
      {"http://XN--/", nullptr, "http://xn--/"},
      {"http://exa%23mple.org", nullptr, kFail},
      {"http://a b/", nullptr, kFail},
      {"http://a<b/", nullptr, kFail},
      {"http://a^b/", nullptr, kFail},
      {"http://a|b/", nullptr, kFail},
      {"http://a%25b/", nullptr, kFail},
      {"http://a%00b/", nullptr, kFail},
      {"http://a%7Fb/", nullptr, kFail},
      {"http://%/", nullptr, kFail},
  });
}

TEST(url_parse, InternationalDomains) {
  check_cases({
      {"http://fa\xc3\x9f.de/", nullptr, "http://xn--fa-hia.de/"},  // not transitional
      {"http://\xe2\x98\x95.example/", nullptr, "http://xn--53h.example/"},
      {"http://%E2%98%95.example/", nullptr, "http://xn--53h.example/"},
      {"http://\xef\xbc\xa5X\xef\xbc\x8e" "com/", nullptr, "http://ex.com/"},  // fullwidth
      {"http://a\xc2\xad" "b/", nullptr, "http://ab/"},                       // soft hyphen
      {"http://\xc3\xbc-.com/", nullptr, "http://xn----dha.com/"},  // no CheckHyphens
      // A 70-letter label: lengths are not checked (no VerifyDnsLength).
      {"http://\xc3\xbc" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
       nullptr,
       "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-tgh.com/"},
      {"http://\xc3\xbc.XN--ZCA/", nullptr, "http://xn--tda.xn--zca/"},
      {"http://%EF%BB%BFexample.com/", nullptr, "http://example.com/"},  // BOM maps to nothing
      {"http://\xc2\xad/", nullptr, kFail},              // maps to the empty string
      {"http://a\xe2\x80\x8d" "b\xc3\xbc/", nullptr, kFail},  // ZWJ out of context
      {"http://\xc3\xbc.xn--a/", nullptr, kFail},        // bad punycode next to Unicode
      {"http://%ff/", nullptr, kFail},                   // not UTF-8 once decoded
      {"http://\xff/", nullptr, kFail},                  // U+FFFD
      {"http://\xc3\xbc<x/", nullptr, kFail},
  });
}

TEST(url_parse, Ipv4) {
  check_cases({
      {"http://127.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://1.2.65535/", nullptr, "http://1.2.255.255/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://0x.0X.0/", nullptr, "http://0.0.0.0/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://%31%32%37.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://1.2.3.4../", nullptr, "http://1.2.3.4../"},  // does not end in a number
      {"http://1.2.3.a/", nullptr, "http://1.2.3.a/"},
      {"foo://127.1/", nullptr, "foo://127.1/"},  // opaque host, not an address
      {"http://4294967296/", nullptr, kFail},
      {"http://1.2.3.4.5/", nullptr, kFail},
      {"http://1.2.3.09/", nullptr, kFail},
      {"http://1.256.3.4/", nullptr, kFail},
      {"http://1.2.65536/", nullptr, kFail},
      {"http://1..2/", nullptr, kFail},
      {"http://example.255/", nullptr, kFail},
      {"http://foo.0x/", nullptr, kFail},
      {"http://999999999999999999999/", nullptr, kFail},
  });
}

TEST(url_parse, Ipv6) {
  check_cases({
      {"http://[::1]/", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]", nullptr, "http://[::1]/"},
      {"http://[::]/", nullptr, "http://[::]/"},
      {"http://[ABCD::]/", nullptr, "http://[abcd::]/"},
      {"http://[1:0::]/", nullptr, "http://[1::]/"},
      {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},  // first longest run
      {"http://[1:0:1:0:1:0:1:0]/", nullptr, "http://[1:0:1:0:1:0:1:0]/"},  // no run of two
      {"http://[0001:02:003:4:5:6:7:8]/", nullptr, "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"http://[0:0:0:0:0:0:1.2.3.4]/", nullptr, "http://[::102:304]/"},
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
      {"foo://[::1]:8/", nullptr, "foo://[::1]:8/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, kFail},
      {"http://[1:2:3:4:5:6:7]/", nullptr, kFail},
      {"http://[::1/", nullptr, kFail},
      {"http://[::1]x/", nullptr, kFail},
      {"http://[1::2::3]/", nullptr, kFail},
      {"http://[:1]/", nullptr, kFail},
      {"http://[1:]/", nullptr, kFail},
      {"http://[12345::]/", nullptr, kFail},
      {"http://[::1.2.3]/", nullptr, kFail},
      {"http://[::01.2.3.4]/", nullptr, kFail},
      {"http://[::1.2.3.256]/", nullptr, kFail},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, kFail},
      {"http://[::%31]/", nullptr, kFail},
      {"http://[]/", nullptr, kFail},
  });
}

TEST(url_parse, OpaqueHosts) {
  check_cases({
      {"foo://EXAMPLE.com/", nullptr, "foo://EXAMPLE.com/"},
      {"foo://\xc3\xbc/", nullptr, "foo://%C3%BC/"},
      {"foo://a%zz%2F/", nullptr, "foo://a%zz%2F/"},
      {"foo:///x", nullptr, "foo:///x"},
      {"foo://", nullptr, "foo://"},
      {"foo://h?q", nullptr, "foo://h?q"},
      {"foo://h\\x", nullptr, kFail},
      {"foo://a b/", nullptr, kFail},
      {"foo://a^b/", nullptr, kFail},
      {"foo://a<b/", nullptr, kFail},
  });
}

TEST(url_parse, Paths) {
  check_cases({
      {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c"},
      {"http://h/a/.%2E/b", nullptr, "http://h/b"},
      {"http://h/a/%2e./b", nullptr, "http://h/b"},
      {"http://h/a/..", nullptr, "http://h/"},
      {"http://h/a/.", nullptr, "http://h/a/"},
      {"http://h/../../x", nullptr, "http://h/x"},
      {"http://h/a/..?q", nullptr, "http://h/?q"},
      {"http://h/a\\b\\..\\c", nullptr, "http://h/a/c"},
      {"http://h/...", nullptr, "http://h/..."},
      {"http://h/%2e%2f", nullptr, "http://h/%2e%2f"},
      {"foo://h/a\\b/..\\c", nullptr, "foo://h/a\\b/..\\c"},
      {"http://h/\xc3\xa4 `{}^|\"<>", nullptr, "http://h/%C3%A4%20%60%7B%7D%5E|%22%3C%3E"},
      {"http://h/%zz%", nullptr, "http://h/%zz%"},
      {"http://h/\xff", nullptr, "http://h/%EF%BF%BD"},
      {"http://h/\xed\xa0\x80", nullptr, "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h", nullptr, "http://h/"},
      {"foo://h", nullptr, "foo://h"},
      {"foo:/a/b", nullptr, "foo:/a/b"},
      {"foo:/.//x", nullptr, "foo:/.//x"},
      {"foo:/a/..//x", nullptr, "foo:/.//x"},
      {"foo://h//x", nullptr, "foo://h//x"},
  });
}

TEST(url_parse, OpaquePaths) {
  check_cases({
      {"mailto:Joe@Example.COM", nullptr, "mailto:Joe@Example.COM"},
      {"javascript:alert('x y')", nullptr, "javascript:alert('x y')"},
      {"data:text/plain,\xc3\xa4\x01%zz", nullptr, "data:text/plain,%C3%A4%01%zz"},
      {"sc:\\../", nullptr, "sc:\\../"},
      {"a:b c", nullptr, "a:b c"},
      {"a:b ?c d", nullptr, "a:b%20?c%20d"},
      {"a:b #c", nullptr, "a:b%20#c"},
      {"about:blank", nullptr, "about:blank"},
  });
}

TEST(url_parse, QueryAndFragment) {
  check_cases({
      {"http://h/?a b\"<>'`{", nullptr, "http://h/?a%20b%22%3C%3E%27`{"},
      {"foo://h/?a b\"<>'`{", nullptr, "foo://h/?a%20b%22%3C%3E'`{"},
      {"http://h/?\xc3\xbc", nullptr, "http://h/?%C3%BC"},
      {"http://h/?a?b/c", nullptr, "http://h/?a?b/c"},
      {"http://h/#a b\"<>`'{", nullptr, "http://h/#a%20b%22%3C%3E%60'{"},
      {"http://h/#a#b?c", nullptr, "http://h/#a#b?c"},
      {"http://h/?#", nullptr, "http://h/?#"},
      {"http://h?q#f", nullptr, "http://h/?q#f"},
      {"foo:x?q#f", nullptr, "foo:x?q#f"},
  });
}

TEST(url_parse, FileUrls) {
  check_cases({
      {"file:///C:/x", nullptr, "file:///C:/x"},
      {"file:c:\\foo\\bar", nullptr, "file:///c:/foo/bar"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file://C:/x", nullptr, "file:///C:/x"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file:///C:/a/../../b", nullptr, "file:///C:/b"},
      {"file:///a/c:/../x", nullptr, "file:///a/x"},  // only a first segment is a drive
      {"file://localhost/x", nullptr, "file:///x"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"file://host/share", nullptr, "file://host/share"},
      {"file://\xc3\xbc.com/", nullptr, "file://xn--tda.com/"},
      {"file://[::1]/", nullptr, "file://[::1]/"},
      {"file:\\\\server\\share", nullptr, "file://server/share"},
      {"file:/x", nullptr, "file:///x"},
      {"file:x", nullptr, "file:///x"},
      {"file:?q", nullptr, "file:///?q"},
      {"file:#f", nullptr, "file:///#f"},
      {"file://", nullptr, "file:///"},
      {"FILE://h/a/b/../c", nullptr, "file://h/a/c"},
      {"file://a b/", nullptr, kFail},
  });
}

TEST(url_parse, RelativeToSpecialBase) {
  const char* base = "http://u:p@h:81/a/b/c?q#f";
  check_cases({
      {"", base, "http://u:p@h:81/a/b/c?q"},
      {"#g", base, "http://u:p@h:81/a/b/c?q#g"},
      {"?y", base, "http://u:p@h:81/a/b/c?y"},
      {"g", base, "http://u:p@h:81/a/b/g"},
      {"./g/", base, "http://u:p@h:81/a/b/g/"},
      {"/g", base, "http://u:p@h:81/g"},
      {"\\g", base, "http://u:p@h:81/g"},
      {"//g", base, "http://g/"},
      {"\\\\g\\x", base, "http://g/x"},
      {"///g", base, "http://g/"},
      {"../g", base, "http://u:p@h:81/a/g"},
      {"../../../../g", base, "http://u:p@h:81/g"},
      {".", base, "http://u:p@h:81/a/b/"},
      {"..", base, "http://u:p@h:81/a/"},
      {"g;x=1/../y?z#s", base, "http://u:p@h:81/a/b/y?z#s"},
      {"http:g", base, "http://u:p@h:81/a/b/g"},
      {"http:", base, "http://u:p@h:81/a/b/c?q"},
      {"http://x", base, "http://x/"},
      {"https:g", base, "https://g/"},
      {"foo:g", base, "foo:g"},
      {"  \t/g\n", base, "http://u:p@h:81/g"},
      {"//", base, kFail},
      {"//:81", base, kFail},
  });
}

TEST(url_parse, RelativeToOtherBases) {
  check_cases({
      {"c", "foo://h/a/b", "foo://h/a/c"},
      {"\\c", "foo://h/a/b", "foo://h/a/\\c"},
      {"//x/y", "foo://h/a/b", "foo://x/y"},
      {"/.//x", "foo://h/a/b", "foo://h//x"},
      {"../../../x", "foo://h/a/b", "foo://h/x"},
      {"c", "foo:/a/b", "foo:/a/c"},
      {"/..//x", "foo:/a/b", "foo:/.//x"},
      {"#x", "about:blank", "about:blank#x"},
      {"#d", "mailto:a?b#c", "mailto:a?b#d"},
      {"x", "about:blank", kFail},
      {"?x", "about:blank", kFail},
      {"x", "file:///C:/dir/file", "file:///C:/dir/x"},
      {"/x", "file:///C:/dir/file", "file:///C:/x"},
      {"\\x", "file:///C:/dir/file", "file:///C:/x"},
      {"//h/x", "file:///C:/dir/file", "file://h/x"},
      {"D|/y", "file:///C:/dir/file", "file:///D:/y"},
      {"/D:/y", "file:///C:/dir/file", "file:///D:/y"},
      {"../../..", "file:///C:/dir/file", "file:///C:/"},
      {"", "file:///C:/dir/file?q#f", "file:///C:/dir/file?q"},
      {"?r", "file:///C:/dir/file?q", "file:///C:/dir/file?r"},
      {"#g", "file:///C:/dir/file?q", "file:///C:/dir/file?q#g"},
      {"c", "file://host/a/b", "file://host/a/c"},
      {"/c", "file://host/a/b", "file://host/c"},
      {"C|", "file://host/a/b", "file://host/C:"},
      {"file:x", "file://host/a/b", "file://host/a/x"},
      {"http:x", "file:///a", "http://x/"},
  });
}

TEST(url_parse, ErrorDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"x", "relative URL without a base"},
      {"http://h:65536/", "port out of range"},
      {"http://h:1x/", "invalid port number"},
      {"http://u@/", "empty host"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a\xe2\x80\x8d" "b\xc3\xbc/", "invalid international domain name"},
      {"foo://a b/", "invalid host character"},
  };
  for (const auto& [input, description] : cases) {
    auto url = parse(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error().description, description) << input;
  }
}

TEST(url_parse, Components) {
  auto url = parse("HTTPS://us%20er:pa@EXAMPLE.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "pa");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_FALSE(url->has_opaque_path());

  auto mail = parse("mailto:x@y?subject=hi");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->host(), std::nullopt);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "x@y");
  EXPECT_EQ(mail->query(), "subject=hi");
  EXPECT_EQ(mail->fragment(), std::nullopt);

  auto file = parse("file:///tmp/x");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->host(), "");
  EXPECT_EQ(file->port(), std::nullopt);

  auto no_host = parse("foo:/.//x?");
  ASSERT_TRUE(no_host.has_value());
  EXPECT_EQ(no_host->host(), std::nullopt);
  EXPECT_EQ(no_host->path(), "//x");  // without the "/." the serialization adds
  EXPECT_EQ(no_host->query(), "");

  auto v6 = parse("http://[::1]:80");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->port(), std::nullopt);
  EXPECT_EQ(v6->path(), "/");
  EXPECT_EQ(v6->username(), "");

  auto empty_path = parse("foo://h");
  ASSERT_TRUE(empty_path.has_value());
  EXPECT_EQ(empty_path->path(), "");
}

TEST(url_parse, ValueSemantics) {
  auto a = parse("http://example.com/x");
  auto b = parse("HTTP://EXAMPLE.COM:80/y/../x");
  auto c = parse("http://example.com/x#f");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  Url copy = *a;
  a = *c;
  EXPECT_EQ(copy.href(), "http://example.com/x");
  EXPECT_EQ(a->href(), "http://example.com/x#f");
}

}  // namespace
