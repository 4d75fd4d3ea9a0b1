// The basic URL parser and the URL serializer of the WHATWG URL Standard,
// without state overrides (those only serve the setters of the JavaScript
// URL API). The state machine below follows the standard's states one to
// one; validation errors that do not stop parsing are not reported.

#include "kelm/url/url.h"

#include <string>
#include <utility>
#include <vector>

#include "kelm/base/utf8.h"
#include "kelm/url/host.h"
#include "kelm/url/percent_encode.h"

namespace kelm::url {

using detail::EncodeSet;
using detail::append_percent_encoded;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

namespace {

// Offsets of one component inside the serialization.
struct Span {
  // Half-open byte range in href. begin == end marks an empty or absent component at that
  // position.
  uint32_t begin = 0;
  uint32_t end = 0;
};

}  // namespace

// What a Url shares between its copies: the serialization and where each
// component sits in it.
struct detail::UrlRep {
  std::string href;
  uint32_t scheme_end = 0;  // position of the ':' after the scheme
  Span username, password, host, path, query, fragment;
  // These flags tell an absent component from an empty one, which the spans alone cannot: "a:?"
  // has an empty query, while "a:" has none.
  bool has_host = false;
  bool has_query = false;
  bool has_fragment = false;
  bool opaque_path = false;
  // The port is kept as a number rather than a span. It is absent when the URL gave no port or
  // gave the scheme's default.
  std::optional<uint16_t> port;

  std::string_view slice(Span s) const {
    return std::string_view(href).substr(s.begin, s.end - s.begin);
  }
};

// The accessors return views into href of the shared representation; only path() returns a copy.
std::string_view Url::href() const { return rep_->href; }
std::string_view Url::scheme() const {
  return std::string_view(rep_->href).substr(0, rep_->scheme_end);
}
std::string_view Url::username() const { return rep_->slice(rep_->username); }
std::string_view Url::password() const { return rep_->slice(rep_->password); }
std::optional<std::string_view> Url::host() const {
  if (!rep_->has_host) return std::nullopt;
  return rep_->slice(rep_->host);
}
std::optional<uint16_t> Url::port() const { return rep_->port; }
std::string Url::path() const { return std::string(rep_->slice(rep_->path)); }
std::optional<std::string_view> Url::query() const {
  if (!rep_->has_query) return std::nullopt;
  return rep_->slice(rep_->query);
}
std::optional<std::string_view> Url::fragment() const {
  if (!rep_->has_fragment) return std::nullopt;
  return rep_->slice(rep_->fragment);
}
bool Url::has_opaque_path() const { return rep_->opaque_path; }

namespace {

// Returned by at() before the start and past the end of the input.
constexpr char32_t kEof = 0xFFFFFFFF;

// The URL record of the standard, while it is being built.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  // Already serialized as a domain, IPv4, bracketed IPv6 or opaque host. An empty string means a
  // present but empty host, as file URLs use.
  std::optional<std::string> host;  // serialized
  std::optional<uint16_t> port;
  bool opaque_path = false;
  std::string opaque;              // the path when opaque_path
  // Segments are stored percent-encoded and without slashes. {""} serializes as "/".
  std::vector<std::string> path;   // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Special schemes and their default ports (file has none).
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Two code points: an ASCII letter then ':' or '|' (normalized: ':' only).
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  // The cast keeps a negative char from reaching is_ascii_alpha as a huge value. The normalized
  // form accepts "C:" but not "C|".
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // Only lengths 4 and 6 can be the mixed forms, so the lower-casing is skipped for the rest;
  // ".%2E" and "%2E%2e" both match.
  if (s.size() != 4 && s.size() != 6) return false;
  std::string lower;
  for (char c : s) lower.push_back(detail::ascii_lower(c));
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_windows_drive_letter(url.path[0], /*normalized=*/true)) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

std::unexpected<ParseError> fail(const char* description) {
  return std::unexpected(ParseError{description});
}

// Rebuilds the record of an already parsed URL from its serialization.
Record record_of(const Url& url) {
  // Rebuilds the record from the base's serialization, to serve as the base of a relative
  // reference. path() excludes any "/." that the serializer inserted, so the segments come back as
  // they were stored.
  Record r;
  r.scheme = std::string(url.scheme());
  r.username = std::string(url.username());
  r.password = std::string(url.password());
  if (auto host = url.host()) r.host = std::string(*host);
  r.port = url.port();
  r.opaque_path = url.has_opaque_path();
  const std::string path = url.path();
  if (r.opaque_path) {
    r.opaque = path;
  } else if (!path.empty()) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}. Segments never contain '/'.
    size_t start = 1;
    for (;;) {
      const size_t slash = path.find('/', start);
      r.path.push_back(path.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (auto query = url.query()) r.query = std::string(*query);
  if (auto fragment = url.fragment()) r.fragment = std::string(*fragment);
  return r;
}

// Decodes the input and applies the standard's preprocessing: strip leading
// and trailing C0 controls and spaces, then drop every tab and newline.
std::u32string preprocess(std::string_view input) {
  std::u32string decoded = base::decode_utf8_lossy(input);
  size_t begin = 0, end = decoded.size();
  while (begin < end && decoded[begin] <= 0x20) ++begin;
  while (end > begin && decoded[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const char32_t c = decoded[i];
    if (c != 0x09 && c != 0x0A && c != 0x0D) out.push_back(c);
  }
  return out;
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Runs the state machine once over the preprocessed code points. base_ is null for an absolute
// parse; otherwise it points to a record that must outlive run(). url_ collects the result, and
// buffer_ is cleared at each hand-off between states.
class Parser {
 public:
  Parser(std::u32string input, const Record* base) : in_(std::move(input)), base_(base) {}

  std::expected<Record, ParseError> run();

 private:
  // p is -1 after a restart, so negative indices also read as kEof.
  char32_t at(ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < in_.size() ? in_[i] : kEof;
  }
  bool special() const { return is_special(url_.scheme); }
  // "Starts with a Windows drive letter", for the input from `i` on.
  bool starts_with_windows_drive_letter(ptrdiff_t i) const {
    if (!is_ascii_alpha(at(i)) || (at(i + 1) != U':' && at(i + 1) != U'|')) return false;
    const char32_t third = at(i + 2);
    return third == kEof || third == U'/' || third == U'\\' || third == U'?' || third == U'#';
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  // Narrows each code point to a char. At every call, buffer_ holds only ASCII: scheme characters
  // or a drive letter.
  std::string buffer_ascii() const {
    std::string s;
    for (char32_t c : buffer_) s.push_back(static_cast<char>(c));
    return s;
  }

  std::u32string in_;
  const Record* base_;
  Record url_;
  std::u32string buffer_;  // scheme, authority, host, port and file host text
  std::string segment_;    // the path segment being built, percent-encoded
  // These flags persist across iterations of run(). They record an '@' already consumed, being
  // inside the brackets of an IPv6 literal, and a ':' already splitting username from password.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Each state reads c = at(p), and the loop always ends with ++p. A state that does --p therefore
// hands the same code point to the next state, and one that does ++p skips a code point. The last
// iteration sees c == kEof at p == size.
std::expected<Record, ParseError> Parser::run() {
  State state = State::kSchemeStart;
  ptrdiff_t p = 0;
  for (;;) {
    const char32_t c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          // Scheme characters are lower-cased as they are collected, so "HTTP:" gives scheme
          // "http".
          buffer_.push_back(c | 0x20);
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_ascii_alnum(c) || c == U'+' || c == U'-' || c == U'.') {
          buffer_.push_back(is_ascii_alpha(c) ? (c | 0x20) : c);
        } else if (c == U':') {
          url_.scheme = buffer_ascii();
          buffer_.clear();
          if (url_.scheme == "file") {
            state = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == U'/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url_.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer_.clear();
          state = State::kNoScheme;
          // With p = -1, the final ++p restarts scanning at 0. For example, "a b" is re-read from
          // its start as a relative reference.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // Without a base, input lacking a scheme fails. A base with an opaque path accepts only a
        // fragment-only input.
        if (base_ == nullptr) return fail("relative URL without a base");
        if (base_->opaque_path && c != U'#') {
          return fail("relative URL with a base that has an opaque path");
        }
        // Base "mailto:x?y" with input "#f" gives "mailto:x?y#f".
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          url_.opaque = base_->opaque;
          url_.query = base_->query;
          url_.fragment = "";
          state = State::kFragment;
        } else if (base_->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == U'/' && at(p + 1) == U'/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == U'/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url_.scheme = base_->scheme;
        if (c == U'/' || (special() && c == U'\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == U'?') {
            url_.query = "";
            state = State::kQuery;
          } else if (c == U'#') {
            url_.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        // A second slash starts an authority. Anything else keeps the base's authority and starts
        // a path, so "/p" stays on the base host.
        if (special() && (c == U'/' || c == U'\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == U'/') {
          state = State::kAuthority;
        } else {
          copy_authority_from_base();
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // Reached without a same-scheme base, so special URLs always get an authority: "http:h/x"
        // still reads host "h".
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == U'/' && at(p + 1) == U'/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != U'/' && c != U'\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        // Take "a:b@c@h". The first '@' gives username "a" and password "b". At the second, buffer
        // "c" becomes "%40c", so the password ends as "b%40c". Only the first ':' splits; later
        // ones are encoded into the password.
        if (c == U'@') {
          // Everything so far was credentials; a later '@' belongs to them too.
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t cp : buffer_) {
            if (cp == U':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password : url_.username, cp,
                                   EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' ||
                   (special() && c == U'\\')) {
          if (at_sign_seen_ && buffer_.empty()) return fail("empty host");
          // Re-read the text after the last '@' as the host.
          p -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::kHost;
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::kHost:
        // Outside brackets a ':' ends the host; inside, it belongs to an IPv6 literal such as
        // "[::1]".
        if (c == U':' && !inside_brackets_) {
          if (buffer_.empty()) return fail("empty host");
          // Non-special schemes get opaque hosts. An empty host before ':' fails for any scheme.
          auto host = detail::parse_host(buffer_, !special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host = std::move(*host);
          buffer_.clear();
          state = State::kPort;
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' ||
                   (special() && c == U'\\')) {
          --p;
          if (special() && buffer_.empty()) return fail("empty host");
          auto host = detail::parse_host(buffer_, !special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host = std::move(*host);
          buffer_.clear();
          state = State::kPathStart;
        } else {
          if (c == U'[') inside_brackets_ = true;
          if (c == U']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer_.push_back(c);
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' ||
                   (special() && c == U'\\')) {
          if (!buffer_.empty()) {
            uint32_t port = 0;
            for (char32_t d : buffer_) {
              port = port * 10 + (d - U'0');
              if (port > 65535) return fail("port out of range");
            }
            // For a scheme without a default, default_port is empty and never equals the port.
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<uint16_t>(port);
            }
            buffer_.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          // Any other code point, as in "h:8a", fails the whole parse.
          return fail("invalid port number");
        }
        break;

      // File URLs always have a host, empty unless one is given. The base is consulted only when
      // its scheme is file too.
      case State::kFile:
        url_.scheme = "file";
        url_.host = "";
        if (c == U'/' || c == U'\\') {
          state = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == U'?') {
            url_.query = "";
            state = State::kQuery;
          } else if (c == U'#') {
            url_.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(p)) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == U'/' || c == U'\\') {
          state = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(p) && !base_->path.empty() &&
                is_windows_drive_letter(base_->path[0], /*normalized=*/true)) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == U'/' || c == U'\\' || c == U'?' || c == U'#') {
          --p;
          if (buffer_.size() == 2 && is_ascii_alpha(buffer_[0]) &&
              (buffer_[1] == U':' || buffer_[1] == U'|')) {
            // "file://C:/x": the drive letter is the first path segment.
            segment_ = buffer_ascii();
            buffer_.clear();
            state = State::kPath;
          } else if (buffer_.empty()) {
            url_.host = "";
            state = State::kPathStart;
          } else {
            auto host = detail::parse_host(buffer_, /*is_opaque=*/false);
            if (!host) return std::unexpected(std::move(host.error()));
            // The comparison is on the serialized, lower-cased host, so "LOCALHOST" also becomes
            // an empty host.
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer_.clear();
            state = State::kPathStart;
          }
        } else {
          buffer_.push_back(c);
        }
        break;

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          // For special URLs a leading '/' or '\' is consumed here, and anything else is re-read
          // as path text.
          if (c != U'/' && c != U'\\') --p;
        } else if (c == U'?') {
          url_.query = "";
          state = State::kQuery;
        } else if (c == U'#') {
          url_.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != U'/') --p;
        }
        break;

      case State::kPath:
        // "/a/./b/../c" yields {"a","c"}. A dot segment at the very end still leaves an empty last
        // segment, so "/a/.." gives {""}, serialized as "/".
        if (c == kEof || c == U'/' || (special() && c == U'\\') || c == U'?' || c == U'#') {
          const bool slash = c == U'/' || (special() && c == U'\\');
          if (is_double_dot(segment_)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(segment_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            if (url_.scheme == "file" && url_.path.empty() &&
                is_windows_drive_letter(segment_)) {
              // Only the first segment of a file URL is normalized, turning "C|" into "C:".
              segment_[1] = ':';
            }
            url_.path.push_back(std::move(segment_));
          }
          segment_.clear();
          if (c == U'?') {
            url_.query = "";
            state = State::kQuery;
          } else if (c == U'#') {
            url_.fragment = "";
            state = State::kFragment;
          }
        } else {
          // '%' is not in the path set, so existing escapes pass through unchanged.
          append_percent_encoded(segment_, c, EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == U'?') {
          url_.query = "";
          state = State::kQuery;
        } else if (c == U'#') {
          url_.fragment = "";
          state = State::kFragment;
        } else if (c == U' ') {
          // A space right before the query or fragment is encoded so that
          // the serialization parses back to the same path.
          const char32_t next = at(p + 1);
          url_.opaque += (next == U'?' || next == U'#') ? "%20" : " ";
        } else if (c != kEof) {
          // Opaque paths encode only C0 controls, DEL and non-ASCII.
          append_percent_encoded(url_.opaque, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        // With UTF-8 as the only encoding the query can be encoded code
        // point by code point instead of through a buffer.
        if (c == U'#') {
          url_.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // The query is always engaged here: every transition into kQuery first sets it to "",
          // and every transition into kFragment does the same for the fragment.
          append_percent_encoded(*url_.query, c,
                                 special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_percent_encoded(*url_.fragment, c, EncodeSet::kFragment);
        break;
    }
    // Stops after the iteration that handled kEof at p == size.
    if (p >= static_cast<ptrdiff_t>(in_.size())) break;
    ++p;
  }
  return std::move(url_);
}

// The URL serializer; also records where each component lives in href.
std::shared_ptr<detail::UrlRep> serialize(const Record& url) {
  auto rep = std::make_shared<detail::UrlRep>();
  std::string& out = rep->href;
  auto here = [&] { return static_cast<uint32_t>(out.size()); };
  auto append = [&](Span& span, std::string_view text) {
    span.begin = here();
    out += text;
    span.end = here();
  };

  out = url.scheme;
  rep->scheme_end = here();
  out.push_back(':');
  // Without a host, every authority span is empty at the position right after ':'.
  rep->username = rep->password = rep->host = Span{here(), here()};
  if (url.host) {
    out += "//";
    rep->username = rep->password = Span{here(), here()};
    // The '@' is written only when there are credentials. A URL without a password writes "u@",
    // with an empty password span right after the username.
    if (!url.username.empty() || !url.password.empty()) {
      append(rep->username, url.username);
      rep->password = Span{here(), here()};
      if (!url.password.empty()) {
        out.push_back(':');
        append(rep->password, url.password);
      }
      out.push_back('@');
    }
    append(rep->host, *url.host);
    if (url.port) {
      out.push_back(':');
      out += std::to_string(*url.port);
    }
    rep->has_host = true;
  }
  rep->port = url.port;
  rep->opaque_path = url.opaque_path;
  if (url.opaque_path) {
    append(rep->path, url.opaque);
  } else {
    // Keep "foo:/.//x" from serializing as "foo://x", which has a host.
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    // The path span starts after any "/.", so path() returns only the real segments.
    rep->path.begin = here();
    for (const std::string& segment : url.path) {
      out.push_back('/');
      out += segment;
    }
    rep->path.end = here();
  }
  // An absent query or fragment gets an empty span at the position it would occupy, and the has_
  // flags tell it from an empty one.
  rep->query = rep->fragment = Span{here(), here()};
  if (url.query) {
    out.push_back('?');
    append(rep->query, *url.query);
    rep->has_query = true;
  }
  rep->fragment = Span{here(), here()};
  if (url.fragment) {
    out.push_back('#');
    append(rep->fragment, *url.fragment);
    rep->has_fragment = true;
  }
  return rep;
}

}  // namespace

// The base is rebuilt into a record, the input is preprocessed, the state machine runs, and the
// resulting record is serialized into a fresh shared representation.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  // Component offsets are 32-bit; percent-encoding at most multiplies the
  // length by 9, so inputs up to 256 MiB always fit.
  if (input.size() > (size_t{1} << 28)) return fail("input too long");
  std::optional<Record> base_record;
  // base_record holds its own strings, so base is used only during this call.
  if (base != nullptr) base_record = record_of(*base);
  Parser parser(preprocess(input), base_record ? &*base_record : nullptr);
  std::expected<Record, ParseError> record = parser.run();
  if (!record) return std::unexpected(std::move(record.error()));
  std::shared_ptr<detail::UrlRep> rep = serialize(*record);
  return Url(std::move(rep));
}

}  // namespace kelm::url
