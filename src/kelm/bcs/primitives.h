// Limits of the canonical form and the small value wrappers whose byte form
// the generic walk cannot infer from the C++ type alone.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kelm::bcs {

inline constexpr size_t kMaxContainerDepth = 500;
inline constexpr uint64_t kMaxSequenceLength = 2147483647;  // 2^31 - 1
// A list reader reserves room for at most this many bytes of elements ahead
// of the input actually read.
inline constexpr size_t kMaxPreallocationBytes = 1 << 20;

// A fixed-size byte array written as a byte string: the ULEB128 length N,
// then the N bytes. Reading checks the length ("invalid length {}, expected
// an byte array of size {}"). Digests, checksums and decryption keys.
template <size_t N>
struct SizedByteArray {
  std::array<uint8_t, N> bytes{};
  friend auto operator<=>(const SizedByteArray&, const SizedByteArray&) = default;
};

// The container-depth budget shared by the writer and the reader: entering a
// named container with nothing left fails; siblings share one budget, so
// only the nesting depth counts.
class DepthBudget {
 public:
  explicit DepthBudget(size_t budget) : left_(budget) {}
  // False when no depth is left (and nothing changes).
  bool try_enter() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }
  void leave() { ++left_; }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

template <class T>
struct is_sized_byte_array : std::false_type {};
template <size_t N>
struct is_sized_byte_array<SizedByteArray<N>> : std::true_type {};

}  // namespace kelm::bcs
