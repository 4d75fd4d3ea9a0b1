// libprotobuf as an independent reader and writer of the node's messages,
// for the conversion tests: it loads the descriptor set the build writes
// from proto/ and knows nothing of our generated code.
//
//   from_text<M>(text)        libprotobuf parses text format and serializes;
//                             our codec decodes those bytes into M
//   equals_text(ours, text)   our message, encoded by our codec and parsed
//                             by libprotobuf, compared field by field (with
//                             presence) with the message the text describes
#pragma once

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "kelm/rpc/proto/wire.h"

namespace kelm::testing {

class WireOracle {
 public:
  static WireOracle& get() {
    static WireOracle* instance = new WireOracle();
    return *instance;
  }

  // A fresh message of the named type; aborts on an unknown name (a broken
  // test, not a finding).
  std::unique_ptr<google::protobuf::Message> make(std::string_view full_name) {
    const google::protobuf::Descriptor* d = pool_.FindMessageTypeByName(std::string(full_name));
    if (d == nullptr) std::abort();
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(d)->New());
  }

  std::unique_ptr<google::protobuf::Message> parse_text(std::string_view full_name, std::string_view text) {
    auto message = make(full_name);
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), message.get()))
        << full_name << " text: " << text;
    return message;
  }

  std::unique_ptr<google::protobuf::Message> parse_bytes(std::string_view full_name,
                                                         std::span<const uint8_t> bytes) {
    auto message = make(full_name);
    EXPECT_TRUE(message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << full_name;
    return message;
  }

 private:
  WireOracle() {
    std::ifstream in(KELM_RPC_DESCRIPTOR_SET, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromString(data.str())) std::abort();
    for (const auto& file : set.file()) {
      if (!pool_.BuildFile(file)) std::abort();
    }
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// Our message M decoded from the bytes libprotobuf makes of `text`.
template <class M>
M from_text(std::string_view text) {
  auto message = WireOracle::get().parse_text(M::kFullName, text);
  std::string bytes;
  EXPECT_TRUE(message->SerializeToString(&bytes));
  auto decoded = M::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(decoded) << M::kFullName;
  return decoded ? std::move(*decoded) : M{};
}

// Our message, as libprotobuf reads it, equals the one `text` describes.
template <class M>
::testing::AssertionResult equals_text(const M& ours, std::string_view text) {
  const auto bytes = rpc::proto::wire::encode_to_bytes(ours);
  auto actual = WireOracle::get().parse_bytes(M::kFullName, bytes);
  auto expected = WireOracle::get().parse_text(M::kFullName, text);
  std::string report;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&report);
  if (differ.Compare(*expected, *actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << report << "\nactual: " << actual->ShortDebugString();
}

// A byte string as a text-format string literal body.
inline std::string text_bytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace kelm::testing
