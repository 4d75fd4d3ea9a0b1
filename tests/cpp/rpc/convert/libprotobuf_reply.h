// Node replies built by libprotobuf, not by our codec: a message written in
// protobuf text format is parsed by libprotobuf over the descriptor set the
// build writes from proto/, serialized by it, and decoded by our generated
// message. A reply shape we did not write ourselves thus reaches the
// conversions.
//
// The other way round, equals_text checks a message we build: encoded by our
// codec, parsed by libprotobuf, and compared field by field (presence
// included) with the message a text describes.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/rpc/proto/wire.h"

namespace kelm::testing {

class LibprotobufReplies {
 public:
  LibprotobufReplies() {
    std::ifstream in(KELM_RPC_DESCRIPTOR_SET, std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromString(data.str())) std::abort();
    for (const auto& file : set.file()) {
      if (!pool_.BuildFile(file)) std::abort();
    }
  }

  // An empty message of type `full_name`, to be filled through libprotobuf's
  // reflection; nullptr (and a test failure) for an unknown type.
  std::unique_ptr<google::protobuf::Message> make(std::string_view full_name) {
    const google::protobuf::Descriptor* descriptor = pool_.FindMessageTypeByName(std::string(full_name));
    if (descriptor == nullptr) {
      ADD_FAILURE() << "no message type " << full_name;
      return nullptr;
    }
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(descriptor)->New());
  }

  // The bytes libprotobuf writes for `text`, a message of type `full_name`
  // in text format; nullopt (and a test failure) when it does not parse.
  std::optional<std::string> serialize(std::string_view full_name, std::string_view text) {
    std::unique_ptr<google::protobuf::Message> message = make(full_name);
    if (message == nullptr) return std::nullopt;
    if (!google::protobuf::TextFormat::ParseFromString(std::string(text), message.get())) {
      ADD_FAILURE() << "libprotobuf refused the text of " << full_name;
      return std::nullopt;
    }
    return message->SerializeAsString();
  }

  // The text parsed by libprotobuf and decoded by our message type M.
  template <class M>
  std::optional<M> decode(std::string_view text) {
    auto bytes = serialize(M::kFullName, text);
    if (!bytes) return std::nullopt;
    return decode_bytes<M>(*bytes);
  }

  // `ours`, encoded by our codec and parsed by libprotobuf, equals the
  // message `text` describes, field by field and with presence.
  template <class M>
  ::testing::AssertionResult equals_text(const M& ours, std::string_view text) {
    const auto bytes = rpc::proto::wire::encode_to_bytes(ours);
    std::unique_ptr<google::protobuf::Message> actual = make(M::kFullName);
    std::unique_ptr<google::protobuf::Message> expected = make(M::kFullName);
    if (actual == nullptr || expected == nullptr) return ::testing::AssertionFailure() << "no type";
    if (!actual->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return ::testing::AssertionFailure() << "libprotobuf refused our bytes of " << M::kFullName;
    }
    if (!google::protobuf::TextFormat::ParseFromString(std::string(text), expected.get())) {
      return ::testing::AssertionFailure() << "libprotobuf refused the text of " << M::kFullName;
    }
    std::string report;
    google::protobuf::util::MessageDifferencer differ;
    differ.ReportDifferencesToString(&report);
    if (differ.Compare(*expected, *actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report << "actual: " << actual->ShortDebugString();
  }

  // A message libprotobuf holds, serialized by it and decoded by ours.
  template <class M>
  std::optional<M> decode(const google::protobuf::Message& message) {
    return decode_bytes<M>(message.SerializeAsString());
  }

 private:
  template <class M>
  std::optional<M> decode_bytes(const std::string& bytes) {
    auto decoded = M::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!decoded) {
      ADD_FAILURE() << "our decoder refused " << M::kFullName << ": " << decoded.error().message();
      return std::nullopt;
    }
    return std::move(*decoded);
  }

  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
};

// Bytes as a text-format string literal body: every byte escaped in octal.
inline std::string text_format_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", b);
    out += escaped;
  }
  return out;
}

// `text` with every "${name}" replaced by its value, so that a reply can be
// written as one raw text with the byte strings filled in.
inline std::string fill_in(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  for (const auto& [name, value] : values) {
    const std::string marker = "${" + std::string(name) + "}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}

}  // namespace kelm::testing
