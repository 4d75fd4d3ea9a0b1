// The SDK's errors. Each variant carries a payload and has a fixed message
// template; its display text (`to_string`) is the template filled with the
// payload unchanged, and that is what Python users read.
#pragma once

#include <string>
#include <variant>

namespace kelm::sdk {

class Error {
 public:
  // "Key error: {}": a key pair could not be made.
  struct Key {
    std::string text;
    friend bool operator==(const Key&, const Key&) = default;
  };
  using Variant = std::variant<Key>;

  explicit Error(Variant variant) : variant_(std::move(variant)) {}
  static Error key(std::string text) { return Error(Key{std::move(text)}); }

  const Variant& variant() const { return variant_; }
  std::string to_string() const {
    return std::visit([](const auto& v) { return display(v); }, variant_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  static std::string display(const Key& e) { return "Key error: " + e.text; }

  Variant variant_;
};

}  // namespace kelm::sdk
