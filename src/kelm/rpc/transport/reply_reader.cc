/*
 * Turns a call's HTTP/2 reply events into response headers, whole messages and a final status.
 * header_block sends the first final block to the response-header checks and a later block that
 * ends the stream to trailers; data splits DATA bytes into 5-byte prefixes and bodies; closed,
 * data_end and fail supply ends that come from outside the bytes. Every path that decides the call
 * goes through finish, which records the first status and drops the partly built message, and each
 * entry point returns at once when an end already exists. The reply_text helpers decode
 * grpc-message and -bin values, and map HTTP statuses and reset codes to gRPC codes.
 */
#include "kelm/rpc/transport/reply_reader.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "kelm/base/debug_text.h"

namespace kelm::rpc::transport {
namespace reply_text {
namespace {

// Value of one hex digit of either case, or -1, which percent_decode takes to mean that the '%' is
// not an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of a character in the standard base64 alphabet, or -1 for anything else, '=' and the
// URL-safe '-' and '_' included, which makes base64_decode give up.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Indexed by the RST_STREAM error code, so the order must follow the codes 0 through 13;
// reset_name falls back for anything past the end.
constexpr std::array<std::string_view, 14> kResetNames = {
    "NO_ERROR",       "PROTOCOL_ERROR",    "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
    "STREAM_CLOSED",  "FRAME_SIZE_ERROR",  "REFUSED_STREAM", "CANCEL",             "COMPRESSION_ERROR",
    "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
};

}  // namespace

// A '%' counts as an escape only when two hex digits follow it: "%41" becomes 'A' and skips both
// digits, while "a%2Gb" and a trailing "%4" are copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // After padding is stripped, a length of 4n+1 leaves 6 stray bits that cannot form a byte, so it
  // is refused; lengths of 4n+2 and 4n+3 are unpadded tails, handled after the loop.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // Each character adds 6 bits; four characters fill 24 bits, which come out as three bytes,
    // high byte first.
    bits = bits << 6 | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // A 2-character tail holds 12 bits, whose top 8 are one byte; a 3-character tail holds 18 bits,
  // giving two bytes once 2 bits are dropped. Example: "QQ" gives 16<<6|16 = 0x410, and 0x410 >> 4
  // = 0x41.
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Only the statuses listed are mapped; every other non-200 status, 500 and the 3xx ones included,
// becomes UNKNOWN.
StatusCode code_for_http_status(int status) {
  switch (status) {
    case 400:
      return StatusCode::kInternal;
    case 401:
      return StatusCode::kUnauthenticated;
    case 403:
      return StatusCode::kPermissionDenied;
    case 404:
      return StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return StatusCode::kUnavailable;
    default:
      return StatusCode::kUnknown;
  }
}

// Resets not listed, NO_ERROR (0) among them, end the call with INTERNAL.
StatusCode code_for_reset(uint32_t error_code) {
  switch (error_code) {
    case 7:  // REFUSED_STREAM
      return StatusCode::kUnavailable;
    case 8:  // CANCEL
      return StatusCode::kCancelled;
    case 11:  // ENHANCE_YOUR_CALM
      return StatusCode::kResourceExhausted;
    case 12:  // INADEQUATE_SECURITY
      return StatusCode::kPermissionDenied;
    default:
      return StatusCode::kInternal;
  }
}

std::string_view reset_name(uint32_t error_code) {
  return error_code < kResetNames.size() ? kResetNames[error_code] : std::string_view("unknown error code");
}

}  // namespace reply_text

namespace {

// The only reset code after which closed can mark the request unprocessed.
constexpr uint32_t kRefusedStream = 7;
// Room made for a message at its prefix; more as its bytes arrive.
constexpr uint64_t kFirstReserve = 65536;

// Entries the protocol reads itself, never shown as metadata.
bool is_protocol_key(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "content-type", "te", "grpc-status", "grpc-message", "grpc-status-details-bin", "grpc-encoding",
      "grpc-accept-encoding"};
  // Pseudo-headers such as ":status" are recognised by their leading colon.
  return name.starts_with(':') || std::ranges::find(kKeys, name) != kKeys.end();
}

const std::string* find_field(const std::vector<HeaderField>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return &field.value;
  }
  return nullptr;
}

// Keeps duplicate keys and arrival order; a -bin value that is not base64 is kept as sent instead
// of being dropped.
Metadata metadata_of(const std::vector<HeaderField>& fields) {
  Metadata out;
  for (const auto& [name, value] : fields) {
    if (is_protocol_key(name)) continue;
    if (name.ends_with("-bin")) {
      std::optional<std::string> decoded = reply_text::base64_decode(value);
      out.append(name, decoded ? std::move(*decoded) : value);
    } else {
      out.append(name, value);
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  base::DebugText out;
  out.quoted(text);
  return out.take();
}

// A decimal number of at most `digits` digits, all of the text.
std::optional<int> decimal(std::string_view text, size_t digits) {
  if (text.empty() || text.size() > digits) return std::nullopt;
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading '-', so without the sign test "-20" would parse as -20; the end
  // test refuses trailing text such as "20x". With the length cap, "200" gives 200 for 3 digits,
  // while "2000" is refused before parsing.
  if (error != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+') {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The first final block decides the headers; once headers_seen_ is set, only a block that ends the
// stream is accepted, as trailers, and any other block ends the call, decided by the client.
void ReplyReader::header_block(const std::vector<HeaderField>& fields, bool end_stream) {
  if (end_) return;
  if (headers_seen_) {
    if (!end_stream) {
      finish(Status(StatusCode::kInternal, "the server sent headers in the middle of the reply"), true);
      return;
    }
    trailers(fields);
    return;
  }
  const std::string* status_text = find_field(fields, ":status");
  const std::optional<int> status = status_text ? decimal(*status_text, 3) : std::nullopt;
  if (!status) {
    finish(Status(StatusCode::kInternal, "the server's reply has no valid :status"), true);
    return;
  }
  // Leaves headers_seen_ false, so the next block is still read as the response headers.
  if (*status >= 100 && *status < 200 && !end_stream) return;  // an interim reply
  // Comes before the 200 check so that, for example, a 503 block carrying grpc-status 14 ends with
  // UNAVAILABLE taken from grpc-status, not from the HTTP status.
  if (end_stream && find_field(fields, "grpc-status") != nullptr) {
    headers_seen_ = true;
    trailers(fields);  // a status-only reply, whatever its HTTP status
    return;
  }
  if (*status != 200) {
    finish(Status(reply_text::code_for_http_status(*status),
                  fmt::format("HTTP status {} from the server instead of a gRPC reply", *status)),
           true);
    return;
  }
  // A missing content-type is let through; only a present one that does not start with
  // application/grpc fails the call.
  if (const std::string* type = find_field(fields, "content-type");
      type != nullptr && !type->starts_with("application/grpc")) {
    finish(Status(StatusCode::kUnknown, "the server's reply is not gRPC: content-type " + quoted(*type)), true);
    return;
  }
  headers_seen_ = true;
  if (end_stream) {
    trailers(fields);  // a status-only reply
    return;
  }
  headers_ = metadata_of(fields);
}

// The code comes from grpc-status alone; grpc-message and the details are read only when that code
// parses, and an unparsable code gets a fixed text instead.
void ReplyReader::trailers(const std::vector<HeaderField>& fields) {
  const std::string* code_text = find_field(fields, "grpc-status");
  Status status;
  if (code_text == nullptr) {
    status = Status(StatusCode::kUnknown, "the server ended the call without a grpc-status");
  } else if (std::optional<int> code = decimal(*code_text, 9)) {
    // Codes outside 0..16, for example 99, become UNKNOWN.
    status.code = status_code_from_int(*code);
    if (const std::string* message = find_field(fields, "grpc-message")) {
      status.message = reply_text::percent_decode(*message);
    }
    if (const std::string* details = find_field(fields, "grpc-status-details-bin")) {
      std::optional<std::string> decoded = reply_text::base64_decode(*details);
      // Details that are not base64 are kept as the raw header bytes.
      const std::string& bytes = decoded ? *decoded : *details;
      status.details.assign(bytes.begin(), bytes.end());
    }
  } else {
    status = Status(StatusCode::kUnknown, "invalid grpc-status " + quoted(*code_text));
  }
  // Only an OK status is overridden, so a server error sent in the middle of a message keeps its
  // own code; the counters are nonzero exactly when a message has begun and not finished.
  if (status.ok() && (prefix_length_ > 0 || body_left_ > 0)) {
    status = Status(StatusCode::kInternal, "the server ended the stream inside a message");
  }
  // Every status built above, the fixed-text ones included, carries the trailers as metadata.
  status.metadata = metadata_of(fields);
  finish(std::move(status), false);
}

// The loop alternates between filling the 5-byte prefix and consuming body bytes, so one call may
// finish several messages or stop partway through a prefix, whose bytes stay in prefix_ for the
// next call.
void ReplyReader::data(std::span<const uint8_t> bytes) {
  if (end_) return;
  if (!headers_seen_) {
    finish(Status(StatusCode::kInternal, "the server sent data before its headers"), true);
    return;
  }
  while (!bytes.empty()) {
    if (body_left_ == 0) {
      // Example: prefix bytes 00 00 00 01 00 arriving as 2 bytes, then 3: the first call stores 2
      // and returns, the second completes the prefix, giving a length of 256.
      const size_t take = std::min<size_t>(5 - prefix_length_, bytes.size());
      std::copy_n(bytes.begin(), take, prefix_ + prefix_length_);
      prefix_length_ = static_cast<uint8_t>(prefix_length_ + take);
      bytes = bytes.subspan(take);
      if (prefix_length_ < 5) return;
      prefix_length_ = 0;
      const uint64_t length = uint64_t{prefix_[1]} << 24 | uint64_t{prefix_[2]} << 16 | uint64_t{prefix_[3]} << 8 |
                              uint64_t{prefix_[4]};
      if (prefix_[0] != 0) {
        finish(statuses::compressed_message(), true);
        return;
      }
      // The announced length is checked before anything is reserved, so an oversize prefix costs
      // no memory.
      if (length > limit_) {
        finish(statuses::message_too_large(length, limit_), true);
        return;
      }
      // In a kFirst reader, later messages still have their prefixes checked and their bodies
      // counted down, but their bytes are not stored.
      keeping_ = keep_ == Keep::kEvery || messages_seen_ == 0;
      message_length_ = length;
      // The first room is capped at 64 KiB, whatever the prefix announces.
      if (keeping_) message_.reserve(static_cast<size_t>(std::min<uint64_t>(length, kFirstReserve)));
      body_left_ = length;
    } else {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(body_left_, bytes.size()));
      if (keeping_) {
        // Room grows with the bytes that came, never past the message.
        if (message_.size() + take > message_.capacity()) {
          // Example: a 200000-byte message starts with 65536 bytes of room; once 70000 bytes have
          // come, the room becomes min(200000, max(131072, 70000)) = 131072, and it never exceeds
          // 200000.
          message_.reserve(static_cast<size_t>(
              std::min<uint64_t>(message_length_, std::max(message_.capacity() * 2, message_.size() + take))));
        }
        message_.insert(message_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
      }
      body_left_ -= take;
      bytes = bytes.subspan(take);
    }
    // A zero-length message reaches this point straight after its prefix, so it is counted and
    // queued empty, charged kQueuedMessageCost.
    if (body_left_ == 0) {  // a whole message
      ++messages_seen_;
      if (keeping_) {
        queued_bytes_ += message_.size() + kQueuedMessageCost;
        messages_.push_back(std::exchange(message_, {}));
      }
    }
  }
}

// Reached only when a DATA frame ends the stream before any trailers have ended the call.
void ReplyReader::data_end() {
  if (end_) return;
  finish(Status(StatusCode::kInternal, "the server ended the stream without trailers"), false);
}

void ReplyReader::closed(uint32_t error_code) {
  if (end_) return;
  // Only REFUSED_STREAM before the response headers marks the request unprocessed; a reset that
  // comes after the headers leaves the flag false.
  unprocessed_ = error_code == kRefusedStream && !headers_seen_;
  finish(Status(reply_text::code_for_reset(error_code),
                fmt::format("the stream was reset ({})", reply_text::reset_name(error_code))),
         false);
}

void ReplyReader::fail(Status status, bool unprocessed) {
  if (end_) return;
  unprocessed_ = unprocessed;
  finish(std::move(status), false);
}

// The queue must not be empty, so has_message comes first; the bytes charged to this message when
// it was queued are taken back off queued_bytes_.
std::vector<uint8_t> ReplyReader::take_message() {
  std::vector<uint8_t> message = std::move(messages_.front());
  messages_.pop_front();
  queued_bytes_ -= message.size() + kQueuedMessageCost;
  return message;
}

// Assigning an empty vector to message_ releases its capacity, so assembling_bytes falls to 0;
// messages already queued can still be taken.
void ReplyReader::finish(Status status, bool decided_by_client) {
  end_ = std::move(status);
  decided_by_client_ = decided_by_client;
  message_ = {};
  prefix_length_ = 0;
  body_left_ = 0;
}

}  // namespace kelm::rpc::transport
