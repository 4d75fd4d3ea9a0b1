// The 24 transaction methods of KelmClient as data: one row per method,
// walked by one frame (transaction_methods.cc). Plain C++, no interpreter.
//
// A call runs four phases, and its row says what each one does:
//   1. extraction, on the caller's thread: each argument, in signature
//      order, becomes the plain value of its Form (a str, a float, bytes,
//      a list...). The first failure raises TypeError or OverflowError
//      naming the argument. The frame does this; it needs the interpreter.
//   2. parsing, on the caller's thread: the row's steps run in their order
//      (`parse_arguments`) and replace the extracted values by parsed ones.
//      The first failure is a ValueError. The step order, not the signature
//      order, decides which of two bad arguments is reported: commit_model
//      parses the decryption key after the embedding, submit_data both ids
//      before anything else.
//   3. fetching, on a worker: the row's Fetch names the ledger inputs the
//      kind needs (a coin, object references, the bond coin, the
//      architecture version and maybe the minimum model stake).
//   4. building: the row's builder makes the kind from the parsed values and
//      the fetched inputs (`build_kind`). The kind is handed to the retrying
//      executor with its name as the label, which is the label every method
//      uses ("SetCommissionRate" for set_validator_commission_rate).
//
// Nothing checks what a value means: list lengths, rates, zero amounts and
// key lengths go to the network as given. The one check beyond the argument
// forms is on KELM amounts: a negative one or NaN is a ValueError ("{name}
// must not be negative or NaN, got {value}"), where the amount rule alone
// would turn it into 0 shannons and send a transaction nobody meant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm/protocol_config/tensor.h"
#include "kelm/python/failure.h"
#include "kelm/types/address.h"
#include "kelm/types/arguments.h"
#include "kelm/types/digest.h"
#include "kelm/types/manifest.h"
#include "kelm/types/object.h"
#include "kelm/types/transaction_kind.h"

namespace kelm::python {

// How an argument is taken at the call (phase 1).
enum class Form {
  kSigner,              // a Keypair; the frame copies its key pair (its slot stays empty)
  kText,                // str: an address, an object id, a URL or a Base58 key, parsed in phase 2
  kAmount,              // float, KELM
  kOptionalAmount,      // float, KELM; None or omitted is absent
  kRate,                // int, unsigned 64-bit
  kFloat32,             // float, narrowed to 32 bits
  kBytesObject,         // bytes (or a subclass); borrowed, read only while parsing
  kByteString,          // bytes, bytearray or a sequence of ints 0 to 255; copied
  kOptionalByteString,  // a byte string; None or omitted is absent
  kTextList,            // a sequence (not a str) of str
  kAmountList,          // a sequence (not a str) of float, KELM
  kFloat32List,         // a sequence (not a str) of float, each narrowed to 32 bits
};

// Whether the signature gives the argument a default (always None).
constexpr bool is_optional(Form form) {
  return form == Form::kOptionalAmount || form == Form::kOptionalByteString;
}

// The value of one argument as the phases go: first what extraction made,
// then what parsing made of it. std::monostate is an absent argument (and
// the signer's slot).
using Slot = std::variant<std::monostate, std::string, double, uint64_t, float, std::span<const uint8_t>,
                          types::ByteString, std::vector<std::string>, std::vector<double>, std::vector<float>,
                          types::KelmAddress, types::ObjectID, std::vector<types::KelmAddress>,
                          std::vector<types::ObjectID>, std::vector<uint64_t>, types::DecryptionKey,
                          protocol_config::KelmTensor, types::Manifest, types::SubmissionManifest,
                          types::ModelWeightsCommitment, types::EmbeddingCommitment, types::DecryptionKeyCommitment>;
using Slots = std::vector<Slot>;  // one per parameter, signer included

// A parsing step (phase 2). Each reads the slot `slot` (and `other` where
// named) and writes its result back into the slot it read.
enum class Step {
  kAddress,        // str -> KelmAddress, by parse_address
  kObjectId,       // str -> ObjectID
  kAmount,         // float -> shannons (absent stays absent)
  kAddressList,    // each str -> KelmAddress, in order
  kObjectIdList,   // each str -> ObjectID, in order
  kAmountList,     // each float -> shannons, in order
  kDecryptionKey,  // Base58 str -> DecryptionKey (label "decryption-key")
  kEmbedding,      // floats -> tensor [n]; empty fails
  // The weights manifest: `slot` holds the URL, `other` the encrypted
  // weights. The URL slot becomes the Manifest (URL, Base58 checksum of the
  // weights, their size), the weights slot their ModelWeightsCommitment.
  kWeightsManifest,
  kEmbeddingCommitment,  // floats -> tensor -> its canonical bytes' EmbeddingCommitment
  kKeyCommitment,        // Base58 str -> the DecryptionKeyCommitment of the 32 key bytes
  // The data manifest: `slot` holds data_url, `other` the data. The URL slot
  // becomes the SubmissionManifest (URL, checksum, size of the data); the
  // data slot is emptied.
  kDataManifest,
  kLossTensor,  // floats -> tensor [n]; empty is accepted
};

struct ParseStep {
  Step step;
  uint8_t slot;
  uint8_t other = 0;
};

// The ledger inputs a kind needs (phase 3), read on a worker after the
// sender is known.
enum class Fetch {
  kNothing,
  kLargestCoin,       // the sender's largest coin
  kObjectRef,         // the current reference of the id in `fetch_slot`
  kObjectRefs,        // the references of the ids in `fetch_slot`, one after another
  kBondCoin,          // the first coin of a one-coin listing of the sender's coins
  kModelCommitInputs, // the architecture version, then the minimum model stake if `fetch_slot` is absent
};

struct Fetched {
  std::optional<types::ObjectRef> coin;  // kLargestCoin, kBondCoin
  std::vector<types::ObjectRef> refs;    // kObjectRef (one), kObjectRefs
  uint64_t architecture_version = 0;     // kModelCommitInputs
  std::optional<uint64_t> min_stake;     // kModelCommitInputs without a stake
};

// A short list held inline, so that rows are self-contained constants.
template <class T, size_t N>
struct InlineList {
  std::array<T, N> items{};
  size_t count = 0;
  constexpr InlineList(std::initializer_list<T> list) {
    for (const T& item : list) items[count++] = item;  // more than N does not compile
  }
  constexpr std::span<const T> view() const { return {items.data(), count}; }
};

struct Param {
  std::string_view name;
  Form form = Form::kText;
};

struct TransactionMethod {
  const char* name;  // "transfer_coin"
  const char* doc;   // text signature, "--", an empty line, the docstring
  InlineList<Param, 9> params;
  InlineList<ParseStep, 6> steps;
  Fetch fetch;
  uint8_t fetch_slot;
  types::TransactionKind (*build)(Slots& slots, Fetched& fetched);
};

inline constexpr size_t kTransactionMethodCount = 24;

// The rows, in the order of the class's method table.
std::span<const TransactionMethod, kTransactionMethodCount> transaction_methods();

// Phase 2 on slots holding what extraction made; stops at the first
// failure (a ValueError). Afterwards no slot borrows from Python.
Result<void> parse_arguments(const TransactionMethod& method, Slots& slots);

// Phase 4: the kind, moved out of the parsed slots and the fetched inputs.
types::TransactionKind build_kind(const TransactionMethod& method, Slots& slots, Fetched& fetched);

}  // namespace kelm::python
