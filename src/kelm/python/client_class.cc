/*
 * Builds the KelmClient class exposed to Python. The static helpers defined here take the class as
 * `self` and ignore it: weight encryption and decryption, a Base58 commitment hash, unit
 * conversions and a manifest builder. The awaitable instance methods are defined in other files
 * and only listed in this file's table. all_methods joins this table with the service and
 * transaction tables into one static vector, which create_class turns into class attributes.
 * create_client_class must fill in kSpec's basicsize before the class is created, and it installs
 * the large-bytes wrappers last, after every method exists.
 */
#include "kelm/python/client_class.h"

#include <vector>

#include "kelm/base/base58.h"
#include "kelm/python/binder.h"
#include "kelm/python/client_constructor.h"
#include "kelm/python/class_builder.h"
#include "kelm/python/conversions.h"
#include "kelm/python/large_bytes.h"
#include "kelm/python/parsers.h"
#include "kelm/python/read_methods.h"
#include "kelm/python/rendering.h"
#include "kelm/python/service_methods.h"
#include "kelm/python/target_methods.h"
#include "kelm/python/transaction_methods.h"
#include "kelm/sdk/weight_crypto.h"

namespace kelm::python {
namespace {

// PyPy does not refuse a base type without Py_TPFLAGS_BASETYPE; this does.
PyObject* client_init_subclass(PyObject*, PyObject*, PyObject*) {
  // Python calls `__init_subclass__` when a subclass's class statement runs, so raising here makes
  // that statement fail with TypeError and KelmClient cannot be used as a base.
  PyErr_SetString(PyExc_TypeError, "type 'kelm_sdk.KelmClient' is not an acceptable base type");
  return nullptr;
}

// The length is passed explicitly, so embedded NUL bytes are kept and no strlen runs. The result
// is null, with the exception set, when the text is not valid UTF-8.
PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The key argument of encrypt_weights and decrypt_weights (not None for
// encrypt_weights, which draws a random key then): 32 bytes as a byte
// sequence, else a str with the Base58 text of 32 bytes.
Result<sdk::WeightsKey> parse_weights_key(PyObject* key) {
  // Both length failures share this text: 31 raw bytes, and Base58 text that decodes to 33 bytes,
  // get the same message.
  static constexpr std::string_view kWrongLength = "key must be exactly 32 bytes";
  sdk::WeightsKey out;
  // A byte sequence must be exactly 32 bytes. A type mismatch falls through to the str path, while
  // any other conversion failure is passed on unchanged.
  if (auto bytes = to_byte_sequence(key)) {
    if (bytes->view().size() != out.size()) return std::unexpected(Failure::value_error(std::string(kWrongLength)));
    std::copy(bytes->view().begin(), bytes->view().end(), out.begin());
    return out;
  } else if (!is_type_mismatch(bytes.error())) {
    return std::unexpected(std::move(bytes.error()));
  }
  // Neither a byte sequence nor a str, for example an int or None, gets this ValueError.
  if (!PyUnicode_Check(key)) return std::unexpected(Failure::value_error("key must be bytes or a base58 string"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  // The encoding exception is already set by Python, so the failure only marks it as pending.
  if (utf8 == nullptr) return std::unexpected(Failure::pending());  // UnicodeEncodeError, a ValueError
  // Decoding is bounded by the 32-byte key size.
  auto decoded = base::base58_decode_bounded(std::string_view(utf8, static_cast<size_t>(size)), out.size());
  // Only a bad character gets its own message. Every other decode failure ends in the length check
  // below.
  if (!decoded && decoded.error() == base::Base58Failure::kInvalidCharacter) {
    return std::unexpected(Failure::value_error("Invalid base58 key: Invalid value was given to the function"));
  }
  // This catches a decode failure other than a bad character, and also valid Base58 that decodes
  // to a size other than 32.
  if (!decoded || decoded->size() != out.size()) return std::unexpected(Failure::value_error(std::string(kWrongLength)));
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

// Runs `work`, which reads `bytes` (an argument the caller holds, which
// nobody can change), releasing the interpreter lock when they are large.
template <class Work>
void on_bytes(std::span<const uint8_t> bytes, Work&& work) {
  // Work on fewer than kReleaseLockFrom bytes runs with the lock held. From that size on, other
  // Python threads run meanwhile, so `work` must not touch any Python object.
  if (bytes.size() < kReleaseLockFrom) return work();
  Py_BEGIN_ALLOW_THREADS
  work();
  Py_END_ALLOW_THREADS
}

// `data` run through the cipher, written straight into the result: the only
// copy the data makes.
PyObject* cipher_result(const sdk::WeightsKey& key, std::span<const uint8_t> data) {
  // The output is the same length as the input, because the cipher is applied byte for byte. The
  // result is null, with the exception set, when allocation fails.
  auto out = BytesResult::make(data.size());
  if (!out) return nullptr;
  // Nobody else has seen the result yet, so it is filled without the lock too.
  const std::span<uint8_t> ciphertext = out->buffer();
  // Encryption and decryption both call this one function, since the stream cipher with a fixed IV
  // is its own inverse. `data` stays valid because the caller holds the argument.
  on_bytes(data, [&] { sdk::apply_weights_cipher(key, data, ciphertext); });
  return out->to_python();
}

PyObject* encrypt_weights(PyObject*, PyObject* args, PyObject* kwargs) {
  // `key` may be omitted; data is required.
  static constexpr Parameter kParameters[] = {{"data"}, {"key", false}};
  static constexpr CallShape kShape{"KelmClient.encrypt_weights()", kParameters, 2};
  PyObject* bound[2];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto data = to_bytes_argument(bound[0]);
  if (!data) return raise_failure(argument_failure("data", std::move(data.error())));
  // A missing key, or None, draws a random key. The key is returned in Base58 as the tuple's
  // second item, so the caller can decrypt later.
  auto key = is_absent(bound[1]) ? Result<sdk::WeightsKey>(sdk::random_weights_key()) : parse_weights_key(bound[1]);
  if (!key) return raise_failure(key.error());

  // The ciphertext is made first, so a failure in the cipher step never builds the key text.
  PyRef ciphertext = PyRef::steal(cipher_result(*key, data->bytes()));
  if (!ciphertext) return nullptr;
  PyRef key_text = PyRef::steal(new_str(base::base58_encode(*key)));
  if (!key_text) return nullptr;
  // PyTuple_Pack takes its own references, and the two PyRefs drop theirs on return. A failure
  // returns null with the exception set.
  return PyTuple_Pack(2, ciphertext.get(), key_text.get());
}

PyObject* decrypt_weights(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"data"}, {"key"}};
  static constexpr CallShape kShape{"KelmClient.decrypt_weights()", kParameters, 2};
  PyObject* bound[2];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto data = to_bytes_argument(bound[0]);
  if (!data) return raise_failure(argument_failure("data", std::move(data.error())));
  auto key = parse_weights_key(bound[1]);  // None is refused like any other type
  if (!key) return raise_failure(key.error());
  // Unlike encrypt_weights, only the bytes are returned, not a tuple.
  return cipher_result(*key, data->bytes());
}

PyObject* commitment(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"data"}};
  static constexpr CallShape kShape{"KelmClient.commitment()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto data = to_bytes_argument(bound[0]);
  if (!data) return raise_failure(argument_failure("data", std::move(data.error())));
  base::Hash32 hash;
  // The hash may be computed without the interpreter lock. It reads the bound argument's bytes,
  // which the caller keeps alive.
  on_bytes(data->bytes(), [&] { hash = sdk::commitment(data->bytes()); });
  // The 32-byte hash is returned as Base58 text.
  return new_str(base::base58_encode(hash));
}

PyObject* to_shannons(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"kelm"}};
  static constexpr CallShape kShape{"KelmClient.to_shannons()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  // A value that to_f64 refuses is reported as a failure of the argument named "kelm".
  auto kelm = to_f64(bound[0]);
  if (!kelm) return raise_failure(argument_failure("kelm", std::move(kelm.error())));
  // The result is built as an unsigned 64-bit Python int.
  return PyLong_FromUnsignedLongLong(kelm_to_shannons(*kelm));
}

PyObject* to_kelm(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"shannons"}};
  static constexpr CallShape kShape{"KelmClient.to_kelm()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  // A value that to_u64 refuses is reported as a failure of the argument named "shannons".
  auto shannons = to_u64(bound[0]);
  if (!shannons) return raise_failure(argument_failure("shannons", std::move(shannons.error())));
  return PyFloat_FromDouble(shannons_to_kelm(*shannons));
}

// A SimpleNamespace with url and, in this order, each of encrypted_weights,
// checksum, size and decryption_key that was given and is not None. Nothing
// is validated: scoring decides which of the two forms it accepts.
PyObject* model_manifest(PyObject*, PyObject* args, PyObject* kwargs) {
  // Every parameter after url is optional, so each may be omitted or passed as None.
  static constexpr Parameter kParameters[] = {
      {"url"}, {"encrypted_weights", false}, {"checksum", false}, {"size", false}, {"decryption_key", false}};
  static constexpr CallShape kShape{"KelmClient.model_manifest()", kParameters, 5};
  PyObject* bound[5];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  // Converted in parameter order, so the first bad argument is reported.
  auto url = to_str(bound[0]);
  if (!url) return raise_failure(argument_failure("url", std::move(url.error())));
  PyRef url_text = PyRef::steal(new_str(*url));
  if (!url_text) return nullptr;

  PyRef weights;
  // An omitted argument, or None, leaves its PyRef empty, and that attribute is then not added to
  // the namespace.
  if (!is_absent(bound[1])) {
    auto bytes = to_byte_sequence(bound[1]);
    if (!bytes) return raise_failure(argument_failure("encrypted_weights", std::move(bytes.error())));
    // A bytes argument is stored as it is, under a new reference. Any other byte sequence is
    // copied into a new bytes object, so the namespace always holds bytes.
    weights = bytes->bytes_object() != nullptr
                  ? PyRef::borrow(bytes->bytes_object())
                  : PyRef::steal(new_bytes(bytes->view()));
    if (!weights) return nullptr;
  }
  PyRef checksum;
  if (!is_absent(bound[2])) {
    auto text = to_str(bound[2]);
    if (!text) return raise_failure(argument_failure("checksum", std::move(text.error())));
    // The text is re-created as a str from the converted value rather than stored as the argument
    // object.
    checksum = PyRef::steal(new_str(*text));
    if (!checksum) return nullptr;
  }
  PyRef size;
  if (!is_absent(bound[3])) {
    auto value = to_u64(bound[3]);
    if (!value) return raise_failure(argument_failure("size", std::move(value.error())));
    // Size goes through to_u64, so the namespace holds a plain int.
    size = PyRef::steal(PyLong_FromUnsignedLongLong(*value));
    if (!size) return nullptr;
  }
  PyRef decryption_key;
  if (!is_absent(bound[4])) {
    auto text = to_str(bound[4]);
    if (!text) return raise_failure(argument_failure("decryption_key", std::move(text.error())));
    decryption_key = PyRef::steal(new_str(*text));
    if (!decryption_key) return nullptr;
  }

  // The dict's insertion order sets the attribute order.
  PyRef fields = PyRef::steal(PyDict_New());
  if (!fields) return nullptr;
  const std::pair<const char*, const PyRef*> attributes[] = {
      {"url", &url_text}, {"encrypted_weights", &weights}, {"checksum", &checksum},
      {"size", &size},    {"decryption_key", &decryption_key},
  };
  // Only non-empty PyRefs are added. For example, `model_manifest("u", checksum="c", size=5)`
  // yields a namespace with url, checksum and size only.
  for (const auto& [name, value] : attributes) {
    if (*value && PyDict_SetItemString(fields.get(), name, value->get()) < 0) return nullptr;
  }
  // namespace_of takes the dict, and release hands the new reference to the caller.
  return namespace_of(std::move(fields)).release();
}

// Each row is a kind plus a PyMethodDef whose doc starts with the text signature, then "--" and an
// empty line. Static rows get the class as `self`. Awaitable rows refer to C functions that return
// what the awaitable machinery needs. The row order is the order the class lists its methods.
MethodEntry kMethods[] = {
    {MethodKind::kStatic,
     {"encrypt_weights", as_py_cfunction(encrypt_weights), METH_VARARGS | METH_KEYWORDS,
      "encrypt_weights(data, key=None)\n--\n\n"
      "Encrypt model weights with AES-256-CTR (zero IV).\n"
      "Returns (encrypted_bytes, key_base58).\n"
      "Key can be raw 32 bytes or a Base58 string."}},
    {MethodKind::kStatic,
     {"decrypt_weights", as_py_cfunction(decrypt_weights), METH_VARARGS | METH_KEYWORDS,
      "decrypt_weights(data, key)\n--\n\n"
      "Decrypt model weights with AES-256-CTR (zero IV).\n"
      "Key can be raw 32 bytes or a Base58 string."}},
    {MethodKind::kStatic,
     {"commitment", as_py_cfunction(commitment), METH_VARARGS | METH_KEYWORDS,
      "commitment(data)\n--\n\nCompute the Blake2b-256 hash of data. Returns a Base58 string."}},
    {MethodKind::kStatic,
     {"to_shannons", as_py_cfunction(to_shannons), METH_VARARGS | METH_KEYWORDS,
      "to_shannons(kelm)\n--\n\nConvert KELM to shannons (the smallest on-chain unit)."}},
    {MethodKind::kStatic,
     {"to_kelm", as_py_cfunction(to_kelm), METH_VARARGS | METH_KEYWORDS,
      "to_kelm(shannons)\n--\n\nConvert shannons to KELM."}},
    {MethodKind::kStatic,
     {"model_manifest", as_py_cfunction(model_manifest), METH_VARARGS | METH_KEYWORDS,
      "model_manifest(url, encrypted_weights=None, checksum=None, size=None, decryption_key=None)\n--\n\n"
      "Build a ModelManifest for use with ``score()``.\n"
      "\n"
      "Two forms:\n"
      "- ``model_manifest(url=..., encrypted_weights=..., decryption_key=...)``\n"
      "- ``model_manifest(url=..., checksum=..., size=..., decryption_key=...)``"}},
    {MethodKind::kAwaitable,
     {"get_chain_identifier", get_chain_identifier, METH_NOARGS,
      "get_chain_identifier($self)\n--\n\n"
      "Get the human-readable chain name (e.g. \"testnet\", \"localnet\")."}},
    {MethodKind::kAwaitable,
     {"get_server_version", get_server_version, METH_NOARGS,
      "get_server_version($self)\n--\n\n"
      "Get the server version string."}},
    {MethodKind::kAwaitable,
     {"get_balance", as_py_cfunction(get_balance), METH_VARARGS | METH_KEYWORDS,
      "get_balance($self, address)\n--\n\n"
      "Get the balance (in KELM) for the given address."}},
    {MethodKind::kAwaitable,
     {"get_object", as_py_cfunction(get_object), METH_VARARGS | METH_KEYWORDS,
      "get_object($self, object_id)\n--\n\n"
      "Get an object by its hex ID. Returns a Python object with attribute access."}},
    {MethodKind::kAwaitable,
     {"get_protocol_version", get_protocol_version, METH_NOARGS,
      "get_protocol_version($self)\n--\n\n"
      "Get the current protocol version."}},
    {MethodKind::kAwaitable,
     {"get_architecture_version", get_architecture_version, METH_NOARGS,
      "get_architecture_version($self)\n--\n\n"
      "Get the current model architecture version from the network."}},
    {MethodKind::kAwaitable,
     {"get_epoch", as_py_cfunction(get_epoch), METH_VARARGS | METH_KEYWORDS,
      "get_epoch($self, epoch=None)\n--\n\n"
      "Get epoch info as a Python object. Pass None (or omit) for latest epoch."}},
    {MethodKind::kAwaitable,
     {"get_latest_system_state", get_latest_system_state, METH_NOARGS,
      "get_latest_system_state($self)\n--\n\n"
      "Get the latest system state as a Python object.\n"
      "\n"
      "The SDK returns `SystemState` (a versioned enum). We unwrap the inner\n"
      "variant so callers can access `state.epoch` directly."}},
    {MethodKind::kAwaitable,
     {"execute_transaction", as_py_cfunction(execute_transaction), METH_VARARGS | METH_KEYWORDS,
      "execute_transaction($self, tx_bytes)\n--\n\n"
      "Execute a signed transaction (BCS bytes). Returns effects as a Python object."}},
    {MethodKind::kAwaitable,
     {"get_transaction", as_py_cfunction(get_transaction), METH_VARARGS | METH_KEYWORDS,
      "get_transaction($self, digest)\n--\n\n"
      "Get a transaction by its digest string. Returns effects as a Python object."}},
    {MethodKind::kAwaitable,
     {"simulate_transaction", as_py_cfunction(simulate_transaction), METH_VARARGS | METH_KEYWORDS,
      "simulate_transaction($self, tx_data_bytes)\n--\n\n"
      "Simulate a transaction (unsigned BCS TransactionData bytes)."}},
    {MethodKind::kAwaitable,
     {"get_latest_checkpoint", get_latest_checkpoint, METH_NOARGS,
      "get_latest_checkpoint($self)\n--\n\n"
      "Get the latest checkpoint summary as a Python object."}},
    {MethodKind::kAwaitable,
     {"get_checkpoint_summary", as_py_cfunction(get_checkpoint_summary), METH_VARARGS | METH_KEYWORDS,
      "get_checkpoint_summary($self, sequence_number)\n--\n\n"
      "Get a checkpoint summary by sequence number."}},
    {MethodKind::kAwaitable,
     {"get_object_with_version", as_py_cfunction(get_object_with_version), METH_VARARGS | METH_KEYWORDS,
      "get_object_with_version($self, object_id, version)\n--\n\n"
      "Get an object by its hex ID and version."}},
    {MethodKind::kAwaitable,
     {"list_owned_objects", as_py_cfunction(list_owned_objects), METH_VARARGS | METH_KEYWORDS,
      "list_owned_objects($self, owner, object_type=None, limit=None)\n--\n\n"
      "List objects owned by an address."}},
    {MethodKind::kAwaitable,
     {"list_targets", as_py_cfunction(list_targets), METH_VARARGS | METH_KEYWORDS,
      "list_targets($self, status=None, claimable=False, epoch=None, limit=None, read_mask=None)\n--\n\n"
      "List targets with optional filtering.\n"
      "Defaults to status=\"open\". Pass claimable=True to show claimable targets."}},
    {MethodKind::kAwaitable,
     {"get_embedding_dim", get_embedding_dim, METH_NOARGS,
      "get_embedding_dim($self)\n--\n\n"
      "Get the target embedding dimension from the current system parameters."}},
    {MethodKind::kAwaitable,
     {"get_model_min_stake", get_model_min_stake, METH_NOARGS,
      "get_model_min_stake($self)\n--\n\n"
      "Get the minimum model stake (in shannons) from the current system parameters."}},
    {MethodKind::kAwaitable,
     {"get_active_models", get_active_models, METH_NOARGS,
      "get_active_models($self)\n--\n\n"
      "Get all active (revealed) models with decoded embeddings.\n"
      "\n"
      "Returns a list of objects, each with:\n"
      "- ``model_id``, ``owner``: hex strings\n"
      "- ``embedding``: list of floats (decoded from on-chain KelmTensor)\n"
      "- ``stake``: float in KELM (not shannons)\n"
      "- ``commission_rate``, ``next_epoch_commission_rate``: basis points\n"
      "- ``commit_epoch``: epoch when the model was committed\n"
      "- ``has_pending_update``: whether a weight update is in flight\n"
      "\n"
      "Only models that have been revealed (have an embedding) are included."}},
    {MethodKind::kAwaitable,
     {"get_model_manifests", as_py_cfunction(get_model_manifests), METH_VARARGS | METH_KEYWORDS,
      "get_model_manifests($self, model_ids_or_target)\n--\n\n"
      "Look up revealed model manifests from the system state model registry."}},
    {MethodKind::kAwaitable,
     {"check_api_version", check_api_version, METH_NOARGS,
      "check_api_version($self)\n--\n\n"
      "Check if the client API version matches the server version."}},
    {MethodKind::kAwaitable,
     {"get_targets", as_py_cfunction(get_targets), METH_VARARGS | METH_KEYWORDS,
      "get_targets($self, status=None, claimable=False, epoch=None, limit=None)\n--\n\n"
      "List targets as typed Target objects.\n"
      "Defaults to status=\"open\". Pass claimable=True to show claimable targets."}},
    {MethodKind::kAwaitable,
     {"wait_for_next_epoch", as_py_cfunction(wait_for_next_epoch), METH_VARARGS | METH_KEYWORDS,
      "wait_for_next_epoch($self, timeout=120.0)\n--\n\n"
      "Poll until the epoch changes. Returns the new epoch number."}},
    {MethodKind::kAwaitable,
     {"get_next_epoch_timestamp", get_next_epoch_timestamp, METH_NOARGS,
      "get_next_epoch_timestamp($self)\n--\n\n"
      "Get the estimated UNIX timestamp (ms) when the next epoch starts.\n"
      "\n"
      "Computed as: epoch_start_timestamp_ms + epoch_duration_ms"}},
    {MethodKind::kAwaitable,
     {"get_following_epoch_timestamp", get_following_epoch_timestamp, METH_NOARGS,
      "get_following_epoch_timestamp($self)\n--\n\n"
      "Get the estimated UNIX timestamp (ms) when the epoch after next starts.\n"
      "\n"
      "Computed as: epoch_start_timestamp_ms + 2 * epoch_duration_ms.\n"
      "Useful for scheduling actions that require two epoch boundaries\n"
      "(e.g., claiming rewards after submitting data)."}},
};

// These methods go through the Py_tp_methods slot rather than create_class. METH_CLASS makes this
// a class method, and the array ends with a zeroed sentinel row.
PyMethodDef kTypeMethods[] = {
    {"__init_subclass__", as_py_cfunction(client_init_subclass), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The constructor and deallocator come from client_constructor.h. The text signature in tp_doc is
// what help() and inspect show for KelmClient(...).
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_doc, const_cast<char*>(
                    "KelmClient(rpc_url=None, *, chain=None, scoring_url=None, admin_url=None, faucet_url=None)\n--\n\n"
                    "A client for interacting with the KELM network via gRPC.")},
    {Py_tp_methods, kTypeMethods},
    {0, nullptr},
};

// The basicsize of 0 is only a placeholder that create_client_class overwrites. The flags omit
// Py_TPFLAGS_BASETYPE, so CPython itself refuses subclasses.
PyType_Spec kSpec = {"kelm_sdk.KelmClient", 0, 0, Py_TPFLAGS_DEFAULT, kSlots};

// The table above, then the service and transaction methods, whose rows
// live with their code; together they are the class's methods in the order
// the class lists them.
std::span<MethodEntry> all_methods() {
  // The vector is built once, on the first call, with thread-safe static initialisation, and is
  // never changed afterwards. Its elements therefore never move, and the PyMethodDef pointers that
  // the class's functions keep stay valid for the life of the process.
  static std::vector<MethodEntry> methods = [] {
    std::vector<MethodEntry> all(std::begin(kMethods), std::end(kMethods));
    // The service methods are appended before the transaction methods, which fixes their order in
    // the class listing.
    for (auto group : {service_method_entries(), transaction_method_entries()}) {
      all.insert(all.end(), group.begin(), group.end());
    }
    return all;
  }();
  return methods;
}

}  // namespace

PyRef create_client_class() {
  // This must run before create_class, because PyType_FromSpec reads basicsize to size each
  // instance.
  kSpec.basicsize = client_object_size();
  PyRef type = create_class(kSpec, all_methods());
  // The large-bytes wrappers are installed onto the finished class, after all methods have been
  // added. If either step fails, an empty PyRef is returned and dropping `type` releases the
  // class.
  if (!type || !install_large_bytes_wrappers(type.get())) return PyRef();
  return type;
}

}  // namespace kelm::python
