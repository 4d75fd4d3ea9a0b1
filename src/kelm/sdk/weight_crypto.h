// Encryption of model weights and commitments to published data.
//
// The cipher is AES-256 in counter mode whose first counter block is
// sixteen zero bytes; the whole block counts up as one 128-bit big-endian
// integer, and a final partial block uses the first bytes of its keystream
// block. No header, nonce, tag or padding: the output is as long as the
// input, and encryption and decryption are the same operation. Because the
// counter always starts at zero, a key must never encrypt two different
// sets of weights.
//
// Counter mode is seekable: the keystream of byte offset 16k starts at the
// first counter block plus k. An input of kParallelCipherFrom bytes or more
// is therefore cut into ranges, about two for each thread that can work at
// once and at least kMinCipherRangeBytes each, which run on several threads
// (runtime/parallel.h) and give exactly the bytes of one pass. Long ranges
// keep each thread on memory of its own, which matters when the output is
// fresh memory that the kernel maps in page by page as it is written.
//
// A commitment is unkeyed BLAKE2b with a 32-byte digest over the data, with
// no prefix; its text form is Base58 (Bitcoin alphabet).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kelm/base/blake2b.h"

namespace kelm::sdk {

using WeightsKey = std::array<uint8_t, 32>;
using CounterBlock = std::array<uint8_t, 16>;

inline constexpr size_t kParallelCipherFrom = size_t{4} << 20;
inline constexpr size_t kMinCipherRangeBytes = size_t{256} << 10;

// 32 bytes from the operating system's cryptographically secure generator.
WeightsKey random_weights_key();

// XORs the keystream of `key` (counter from zero) over `input` into
// `output`, which must be as long as `input` and may be the same memory.
// Neither may change until it returns; large inputs run on several threads.
void apply_weights_cipher(const WeightsKey& key, std::span<const uint8_t> input, std::span<uint8_t> output);

// The same with any first counter block, in one pass on the calling
// thread; the cipher itself.
void aes256_ctr(const WeightsKey& key, const CounterBlock& first_counter, std::span<const uint8_t> input,
                std::span<uint8_t> output);

base::Hash32 commitment(std::span<const uint8_t> data);
std::string commitment_base58(std::span<const uint8_t> data);

namespace detail {
// aes256_ctr handing the cipher at most `max_chunk` bytes per call (its
// length argument is an int); aes256_ctr uses 1 GiB. For tests.
void aes256_ctr_in_chunks(const WeightsKey& key, const CounterBlock& first_counter, std::span<const uint8_t> input,
                          std::span<uint8_t> output, size_t max_chunk);

// The counter block `blocks` blocks after `first`, modulo 2^128.
CounterBlock counter_block_at(const CounterBlock& first, uint64_t blocks);

// The range length apply_weights_cipher uses for `size` bytes.
size_t cipher_range_bytes(size_t size);

// aes256_ctr cut into ranges of `range_bytes` (a positive multiple of 16;
// the last range takes the rest), run by parallel_for.
void aes256_ctr_in_ranges(const WeightsKey& key, const CounterBlock& first_counter, std::span<const uint8_t> input,
                          std::span<uint8_t> output, size_t range_bytes);
}  // namespace detail

}  // namespace kelm::sdk
