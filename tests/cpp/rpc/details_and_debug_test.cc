// Recognition of the google.rpc error details of a failed call, and the
// debug texts of objects, owners and field violations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/rpc/proto/debug_text.h"
#include "kelm/rpc/proto/status_details.h"
#include "test_util.h"

namespace kelm::rpc::proto {
namespace {

using google::protobuf::Any;
using google::rpc::BadRequest;
using google::rpc::ErrorInfo;
using google::rpc::RetryInfo;
using testing::unhex;

// Wraps a message in an Any under any type URL, with its value encoded by our codec, so a test
// sets the URL independently of the payload.
template <class M>
Any any_of(std::string type_url, const M& message) {
  return Any{.type_url = std::move(type_url), .value = wire::encode_to_bytes(message)};
}

// Encodes a Status with code 5, message "m" and the given details, the block decode_error_details
// reads.
std::vector<uint8_t> status_block(std::vector<Any> details) {
  return wire::encode_to_bytes(google::rpc::Status{.code = 5, .message = "m", .details = details});
}

// Fixed detail values. The two distinct retry delays let the replacement case tell which of two
// RetryInfo entries was kept.
const ErrorInfo kInfo{.reason = "r", .domain = "d", .metadata = {{"k", "v"}}};
const BadRequest kBadRequest{.field_violations = {BadRequest::FieldViolation{.field = "f"}}};
const RetryInfo kRetryOne{.retry_delay = google::protobuf::Duration{.seconds = 1}};
const RetryInfo kRetryTwo{.retry_delay = google::protobuf::Duration{.seconds = 2}};

// By these cases, only the exact URLs "/google.rpc.ErrorInfo", "/google.rpc.BadRequest" and
// "/google.rpc.RetryInfo" are recognised. A later recognised detail of a type replaces an earlier
// one, and a detail whose value fails to decode is skipped without dropping the others. The result
// is empty whenever nothing is recognised, including an empty or undecodable block.
TEST(RpcProtoStatusDetails, RecognisesExactTypeUrlsOnly) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    std::optional<ErrorDetails> expected;
  };
  const std::vector<uint8_t> not_a_status = unhex("0A 00");  // code as a length
  // ErrorInfo's field 1, reason, as the single byte FF, which is not UTF-8, so this value never
  // decodes.
  const std::vector<uint8_t> bad_info_value = unhex("0A 01 FF");
  const Case cases[] = {
      {"empty block", {}, std::nullopt},
      {"block that is no Status", not_a_status, std::nullopt},
      {"status without details", status_block({}), std::nullopt},
      {"error info", status_block({any_of("/google.rpc.ErrorInfo", kInfo)}),
       ErrorDetails{.error_info = kInfo}},
      {"host before the slash",
       status_block({any_of("type.googleapis.com/google.rpc.ErrorInfo", kInfo)}), std::nullopt},
      {"no slash", status_block({any_of("google.rpc.ErrorInfo", kInfo)}), std::nullopt},
      {"localized message is not recognised",
       status_block({any_of("/google.rpc.LocalizedMessage", google::rpc::LocalizedMessage{})}),
       std::nullopt},
      {"all three",
       status_block({any_of("/google.rpc.RetryInfo", kRetryOne),
                     any_of("/google.rpc.BadRequest", kBadRequest),
                     any_of("/google.rpc.ErrorInfo", kInfo)}),
       ErrorDetails{.error_info = kInfo, .bad_request = kBadRequest, .retry_info = kRetryOne}},
      {"later retry info replaces",
       status_block({any_of("/google.rpc.RetryInfo", kRetryOne),
                     any_of("/google.rpc.RetryInfo", kRetryTwo)}),
       ErrorDetails{.retry_info = kRetryTwo}},
      {"undecodable detail skipped",
       status_block({Any{.type_url = "/google.rpc.ErrorInfo", .value = bad_info_value},
                     any_of("/google.rpc.BadRequest", kBadRequest)}),
       ErrorDetails{.bad_request = kBadRequest}},
      {"undecodable detail keeps the earlier one",
       status_block({any_of("/google.rpc.ErrorInfo", kInfo),
                     Any{.type_url = "/google.rpc.ErrorInfo", .value = bad_info_value}}),
       ErrorDetails{.error_info = kInfo}},
      {"only an undecodable detail",
       status_block({Any{.type_url = "/google.rpc.ErrorInfo", .value = bad_info_value}}),
       std::nullopt},
  };
  // Each case runs under its name, so a failure identifies the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_error_details(c.block), c.expected);
  }
}

// An empty body decodes to the default Status. In the second body the message comes twice, "x"
// then "y", and the later one is kept.
TEST(RpcProtoStatusDetails, StatusFieldsWithoutPresence) {
  auto empty = google::rpc::Status::decode({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, google::rpc::Status{});
  auto status = google::rpc::Status::decode(unhex("08 05 12 01 78 12 01 79"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 5);
  EXPECT_EQ(status->message, "y");
  // Zero and empty fields are not written.
  EXPECT_EQ(testing::hex_of(google::rpc::Status{.code = 0, .message = ""}), "");
}

// A kind prints by name where one is known (0 Unknown, 1 Address, 2 Shared) and as a number
// otherwise, as with 4 and with -1. Fields with presence print as Some or None, strings are quoted
// with inner quotes escaped, and bytes print as decimal lists. FieldViolation's fields print bare,
// empty ones included.
TEST(RpcProtoDebugText, Texts) {
  // Field 1, kind, as the ten-byte varint of -1, to reach a negative kind through decoding.
  auto minus_one = Owner::decode(unhex("08 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(minus_one);
  Object object{.object_id = "ab",
                .version = 3,
                .owner = Owner{.kind = 1, .address = "c\"d"},
                .contents = std::vector<uint8_t>{1, 255}};
  struct Case {
    std::string actual, expected;
  };
  const Case cases[] = {
      {debug_text(*minus_one), "Owner { kind: Some(-1), address: None, version: None }"},
      {debug_text(Owner{.kind = 0}), "Owner { kind: Some(Unknown), address: None, version: None }"},
      {debug_text(Owner{.kind = 2, .version = 4}),
       "Owner { kind: Some(Shared), address: None, version: Some(4) }"},
      {debug_text(Owner{.kind = 4}), "Owner { kind: Some(4), address: None, version: None }"},
      {debug_text(object),
       "Object { object_id: Some(\"ab\"), version: Some(3), digest: None, owner: Some(Owner { "
       "kind: Some(Address), address: Some(\"c\\\"d\"), version: None }), object_type: None, "
       "contents: Some([1, 255]), previous_transaction: None }"},
      {debug_text(BadRequest::FieldViolation{.field = "f"}),
       "FieldViolation { field: \"f\", description: \"\", reason: \"\", localized_message: None }"},
      {debug_text(BadRequest::FieldViolation{
           .field = "f",
           .localized_message = google::rpc::LocalizedMessage{.locale = "en", .message = "m"}}),
       "FieldViolation { field: \"f\", description: \"\", reason: \"\", localized_message: "
       "Some(LocalizedMessage { locale: \"en\", message: \"m\" }) }"},
  };
  // EXPECT_EQ reports both texts in full on a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace kelm::rpc::proto
