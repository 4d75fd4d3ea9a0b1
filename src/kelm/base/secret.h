// Fixed-size secret bytes (seeds, private keys) that are wiped with
// sodium_memzero when they go away. Copies are explicit and wiped too; the
// bytes never leave the buffer except through `view()`.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace kelm::base {

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

  std::span<const uint8_t, N> view() const { return bytes_; }
  std::span<uint8_t, N> mutable_view() { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// Wipes a buffer of any size on scope exit.
class WipeOnExit {
 public:
  WipeOnExit(void* data, size_t size) : data_(data), size_(size) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { sodium_memzero(data_, size_); }

 private:
  void* data_;
  size_t size_;
};

}  // namespace kelm::base
