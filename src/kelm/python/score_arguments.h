// The arguments of KelmClient.score, converted on the caller's thread into
// the scoring request.
//
// The seven arguments are converted in signature order (data_url, models,
// target_embedding, data, data_checksum, data_size, seed) and the first
// failure raises: TypeError "argument '{}': {}" or OverflowError; seed=None
// is a TypeError, since its default is 0, not None. Then the data's checksum
// and size are chosen: with data, data_checksum if given, else the Base58
// commitment of data, and data_size if given, else its length (neither is
// compared with data, which is never sent); without data, both data_checksum
// and data_size, else ValueError "Either data or both data_checksum and
// data_size are required". Last, each element of models becomes a
// ManifestInput, in order:
//   url             the field "url", a str
//   decryption_key  the field "decryption_key" when it exists and is a str;
//                   otherwise absent, silently
//   checksum, size  from the field "encrypted_weights" when it exists and is
//                   a byte string (bytes, or a sequence of ints 0 to 255, not
//                   a str): its Base58 commitment and its length; otherwise
//                   the fields "checksum" (a str) and "size" (an int, 0 to
//                   2^64 - 1)
// A field is the attribute of that name, else the item of that name, so
// namespaces, plain objects and dicts all serve; with neither, ValueError
// "missing '{}'". A field of the wrong type raises the conversion's TypeError
// or OverflowError.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "kelm/python/failure.h"
#include "kelm/python/py_ref.h"
#include "kelm/rpc/codec/auxiliary_records.h"

namespace kelm::python {

// `bound` holds the seven arguments in signature order, nullptr for one not
// given. Call with the interpreter lock held.
Result<rpc::codec::ScoreRequest> score_request(std::span<PyObject* const, 7> bound);

// The data's checksum and size, as described above; plain C++.
struct DataChecksum {
  std::string checksum;
  uint64_t size = 0;
};
Result<DataChecksum> choose_data_checksum(std::optional<std::span<const uint8_t>> data,
                                          std::optional<std::string> data_checksum, std::optional<uint64_t> data_size);

// One element of models.
Result<rpc::codec::ManifestInput> extract_manifest(PyObject* manifest);

}  // namespace kelm::python
