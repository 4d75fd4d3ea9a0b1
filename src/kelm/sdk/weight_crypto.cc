/*
 * Implements the weights cipher on OpenSSL's AES-256-CTR, plus BLAKE2b commitments. A single pass
 * feeds one cipher context at most kMaxChunk bytes per update. The parallel path splits the input
 * into block-aligned ranges, computes each range's starting counter with counter_block_at, and
 * runs an independent single pass per range. This gives the same bytes as one pass from the first
 * counter.
 */
#include "kelm/sdk/weight_crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "kelm/base/base58.h"
#include "kelm/base/invariant.h"
#include "kelm/runtime/parallel.h"

namespace kelm::sdk {
namespace {

// 1 GiB stays below INT_MAX, which matters because EVP_EncryptUpdate takes an int length. It is
// also the upper bound of a parallel range.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Deleter for unique_ptr, so the cipher context is freed when it goes out of scope.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

WeightsKey random_weights_key() {
  // libsodium must be initialised before randombytes_buf; a result of 0 or 1 both mean ready.
  base::expect_invariant(sodium_init() >= 0, "libsodium failed to initialise");
  WeightsKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

void detail::aes256_ctr_in_chunks(const WeightsKey& key, const CounterBlock& first_counter,
                                  std::span<const uint8_t> input, std::span<uint8_t> output, size_t max_chunk) {
  base::expect_invariant(output.size() == input.size(), "cipher output must be as long as its input");
  base::expect_invariant(max_chunk > 0 && max_chunk <= kMaxChunk, "cipher chunk out of range");
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  base::expect_invariant(context != nullptr, "EVP_CIPHER_CTX_new failed");
  base::expect_invariant(
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), first_counter.data()) == 1,
      "AES-256-CTR initialisation failed");
  // OpenSSL keeps the position inside the current keystream block between
  // calls, so chunks need not be whole blocks.
  for (size_t done = 0; done < input.size();) {
    // E.g. a 2.5 GiB input with 1 GiB chunks gives updates of 1, 1 and 0.5 GiB.
    const size_t chunk = std::min(max_chunk, input.size() - done);
    int written = 0;
    // CTR emits exactly as many bytes as it takes, so any other count is treated as failure.
    base::expect_invariant(EVP_EncryptUpdate(context.get(), output.data() + done, &written, input.data() + done,
                                             static_cast<int>(chunk)) == 1 &&
                               static_cast<size_t>(written) == chunk,
                           "AES-256-CTR failed");
    done += chunk;
  }
}

void aes256_ctr(const WeightsKey& key, const CounterBlock& first_counter, std::span<const uint8_t> input,
                std::span<uint8_t> output) {
  detail::aes256_ctr_in_chunks(key, first_counter, input, output, kMaxChunk);
}

CounterBlock detail::counter_block_at(const CounterBlock& first, uint64_t blocks) {
  CounterBlock out = first;
  // Big-endian addition from the last byte up; the carry runs through all
  // sixteen bytes and falls off the top.
  unsigned carry = 0;
  for (size_t i = out.size(); i-- > 0;) {
    // E.g. first ending 00 FF and blocks = 1: the last byte sums to 0x100, stores 00 and carries
    // 1, so the next byte becomes 01. Once blocks is spent, the carry alone continues upward.
    const unsigned sum = out[i] + static_cast<unsigned>(blocks & 0xff) + carry;
    out[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    blocks >>= 8;
  }
  return out;
}

void detail::aes256_ctr_in_ranges(const WeightsKey& key, const CounterBlock& first_counter,
                                  std::span<const uint8_t> input, std::span<uint8_t> output, size_t range_bytes) {
  base::expect_invariant(output.size() == input.size(), "cipher output must be as long as its input");
  base::expect_invariant(range_bytes > 0 && range_bytes % 16 == 0 && range_bytes <= kMaxChunk,
                         "cipher range must be a positive multiple of the block size");
  // Ceiling division: 10 MiB in 4 MiB ranges gives 3 ranges, the last one 2 MiB.
  const size_t ranges = (input.size() + range_bytes - 1) / range_bytes;
  runtime::parallel_for(ranges, [&](size_t range) {
    const size_t offset = range * range_bytes;
    const size_t length = std::min(range_bytes, input.size() - offset);
    // offset is a multiple of 16 because range_bytes is, so offset/16 is the exact block where
    // this range's keystream starts. Each range has its own cipher context and writes a disjoint
    // slice of output.
    aes256_ctr(key, counter_block_at(first_counter, offset / 16), input.subspan(offset, length),
               output.subspan(offset, length));
  });
}

size_t detail::cipher_range_bytes(size_t size) {
  // About two ranges per worker, rounded up to whole blocks and clamped. E.g. 64 MiB with width 8
  // gives 64 MiB / 16 = 4 MiB. 4 MiB with width 16 gives 128 KiB, which is raised to 256 KiB.
  const size_t share = size / (2 * runtime::parallel_width());
  return std::clamp((share + 15) / 16 * 16, kMinCipherRangeBytes, kMaxChunk);
}

void apply_weights_cipher(const WeightsKey& key, std::span<const uint8_t> input, std::span<uint8_t> output) {
  // Inputs under kParallelCipherFrom take one pass on the calling thread. Both paths start from
  // the all-zero counter block and produce the same bytes.
  if (input.size() < kParallelCipherFrom) return aes256_ctr(key, CounterBlock{}, input, output);
  detail::aes256_ctr_in_ranges(key, CounterBlock{}, input, output, detail::cipher_range_bytes(input.size()));
}

// Unkeyed 32-byte BLAKE2b over the raw data, with no prefix.
base::Hash32 commitment(std::span<const uint8_t> data) { return base::Blake2b256::digest(data); }

// Base58 text of those same 32 digest bytes.
std::string commitment_base58(std::span<const uint8_t> data) { return base::base58_encode(commitment(data)); }

}  // namespace kelm::sdk
