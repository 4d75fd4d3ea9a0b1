// Status: how a gRPC call failed, as the caller sees it.
//
// A status carries the code, the message, the detail bytes (the value of the
// "grpc-status-details-bin" trailer, an encoded google.rpc.Status; see
// rpc/proto/status_details.h to read them), the metadata that came with it
// and, optionally, the debug text of the error that caused it.
//
// Statuses are plain values: copy them, move them, compare them. A status
// the node sends reaches the caller unchanged; the call runner adds its own
// statuses (see call.h) with the fixed texts below.
//
// Two text forms exist, because the system shows the statuses of its
// clients in two ways:
//   node_status_text       node and faucet calls:
//                          status: NotFound, message: "gone", details: [], metadata: {}
//   service_status_text    scoring and admin calls:
//                          code: 'Internal error', message: "remaining input"
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::rpc::transport {

enum class StatusCode : uint8_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The code for a wire value; values above 16 are Unknown.
StatusCode status_code_from_int(int value);

// "NotFound", "Unknown", ...: the name in the node form of a status.
std::string_view status_code_name(StatusCode code);

// "Some requested entity was not found", ...: the description in the
// scoring and admin form of a status and in RPC error texts.
std::string_view status_code_description(StatusCode code);

// Metadata of a call: entries in arrival order, keys in lower case. Values
// of keys ending in "-bin" are raw bytes; all others are text.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  Metadata() = default;
  Metadata(std::initializer_list<Entry> entries) : entries_(entries) {}

  void append(std::string key, std::string value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // Removes every entry named `key`, then appends one.
  void replace(std::string key, std::string value);
  // The first value named `key`.
  std::optional<std::string_view> find(std::string_view key) const;
  // Appends all entries of `other`.
  void extend(const Metadata& other);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // {"key": "value", "key-bin": [1, 2]}
  std::string debug_text() const;

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::vector<Entry> entries_;
};

struct Status {
  StatusCode code = StatusCode::kUnknown;
  std::string message;
  std::vector<uint8_t> details;         // "grpc-status-details-bin", raw
  Metadata metadata;                    // trailers of the failed call
  std::optional<std::string> source;    // debug text of the causing error

  Status() = default;
  Status(StatusCode code, std::string message) : code(code), message(std::move(message)) {}

  bool ok() const { return code == StatusCode::kOk; }

  friend bool operator==(const Status&, const Status&) = default;
};

// "status: {name}, message: {quoted}, details: [1, 2], metadata: {...}"
std::string node_status_text(const Status& status);

// "code: '{description}'", then ", message: {quoted}" when the message is
// not empty, then ", source: {source}" when there is a source.
std::string service_status_text(const Status& status);

// The statuses the call runner makes itself; their texts are part of the
// contract of every call.
namespace statuses {

inline constexpr uint64_t kMaxMessageBytes = 4194304;  // 4 MiB

// UNKNOWN "Service was not ready: {reason}"
Status not_ready(std::string_view reason);
// INTERNAL "Missing response message."
Status missing_response_message();
// OUT_OF_RANGE "Error, decoded message length too large: found {} bytes,
// the limit is: {} bytes"
Status message_too_large(uint64_t found, uint64_t limit);
// INTERNAL "Compressed response message, but only the identity encoding is
// accepted": the client advertises only uncompressed messages, and cannot
// decode any other.
Status compressed_message();

}  // namespace statuses

}  // namespace kelm::rpc::transport
