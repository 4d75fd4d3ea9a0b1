/*
 * Gives text for gRPC status codes and statuses. A 17-entry table indexed by each code's numeric
 * value supplies names and descriptions; Metadata keeps ordered key-value entries with duplicates
 * and prints binary keys as byte lists; the statuses helpers build the fixed statuses the
 * transport reports.
 */
#include "kelm/rpc/transport/status.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kelm/base/debug_text.h"

namespace kelm::rpc::transport {
namespace {

struct CodeText {
  std::string_view name;
  std::string_view description;
};

// Entry order must match the numeric StatusCode values 0 through 16, because the name and
// description lookups index the table by the code.
constexpr std::array<CodeText, 17> kCodeTexts = {{
    {"Ok", "The operation completed successfully"},
    {"Cancelled", "The operation was cancelled"},
    {"Unknown", "Unknown error"},
    {"InvalidArgument", "Client specified an invalid argument"},
    {"DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NotFound", "Some requested entity was not found"},
    {"AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PermissionDenied", "The caller does not have permission to execute the specified operation"},
    {"ResourceExhausted", "Some resource has been exhausted"},
    {"FailedPrecondition", "The system is not in a state required for the operation's execution"},
    {"Aborted", "The operation was aborted"},
    {"OutOfRange", "Operation was attempted past the valid range"},
    {"Unimplemented", "Operation is not implemented or not supported"},
    {"Internal", "Internal error"},
    {"Unavailable", "The service is currently unavailable"},
    {"DataLoss", "Unrecoverable data loss or corruption"},
    {"Unauthenticated", "The request does not have valid authentication credentials"},
}};

std::string quoted(std::string_view text) {
  base::DebugText out;
  out.quoted(text);
  return out.take();
}

// Prints each byte as an unsigned decimal: bytes 0x01 and 0xff give "[1, 255]", and empty input
// gives "[]".
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

bool is_binary_key(std::string_view key) { return key.ends_with("-bin"); }

}  // namespace

StatusCode status_code_from_int(int value) {
  // Limiting codes to 0..16 keeps every code made here within the table's 17 entries, which the
  // lookups below index without a check.
  if (value < 0 || value > 16) return StatusCode::kUnknown;
  return static_cast<StatusCode>(value);
}

std::string_view status_code_name(StatusCode code) {
  return kCodeTexts[static_cast<size_t>(code)].name;
}

std::string_view status_code_description(StatusCode code) {
  return kCodeTexts[static_cast<size_t>(code)].description;
}

// Removes every entry with the key, then appends one, so the key ends up once and last in order.
void Metadata::replace(std::string key, std::string value) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.first == key; });
  append(std::move(key), std::move(value));
}

// Returns the first value when a key repeats.
std::optional<std::string_view> Metadata::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Appends all of other's entries after this one's, keeping any duplicates.
void Metadata::extend(const Metadata& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::string Metadata::debug_text() const {
  std::string out = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& [key, value] = entries_[i];
    if (i > 0) out += ", ";
    out += quoted(key);
    out += ": ";
    // Values of -bin keys are printed as byte lists, and all others are quoted.
    out += is_binary_key(key) ? byte_list(value) : quoted(value);
  }
  return out + "}";
}

std::string node_status_text(const Status& status) {
  // The details bytes are viewed as characters only so that byte_list can print them.
  const std::string_view details(reinterpret_cast<const char*>(status.details.data()),
                                 status.details.size());
  return fmt::format("status: {}, message: {}, details: {}, metadata: {}",
                     status_code_name(status.code), quoted(status.message), byte_list(details),
                     status.metadata.debug_text());
}

std::string service_status_text(const Status& status) {
  // Uses the long description, not the name; the message, quoted, and the source, as it is, are
  // added only when present.
  std::string out = fmt::format("code: '{}'", status_code_description(status.code));
  if (!status.message.empty()) out += ", message: " + quoted(status.message);
  if (status.source) out += ", source: " + *status.source;
  return out;
}

namespace statuses {

Status not_ready(std::string_view reason) {
  return Status(StatusCode::kUnknown, fmt::format("Service was not ready: {}", reason));
}

Status missing_response_message() {
  return Status(StatusCode::kInternal, "Missing response message.");
}

Status message_too_large(uint64_t found, uint64_t limit) {
  return Status(StatusCode::kOutOfRange,
                fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                            found, limit));
}

Status compressed_message() {
  return Status(StatusCode::kInternal, "Compressed response message, but only the identity encoding is accepted");
}

}  // namespace statuses
}  // namespace kelm::rpc::transport
