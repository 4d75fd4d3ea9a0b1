#include "kelm/python/client_class.h"

#include <optional>
#include <string>

#include "kelm/base/base58.h"
#include "kelm/python/binder.h"
#include "kelm/python/chain_presets.h"
#include "kelm/python/class_builder.h"
#include "kelm/python/conversions.h"
#include "kelm/python/parsers.h"
#include "kelm/sdk/weight_crypto.h"

namespace kelm::python {
namespace {

// A str argument, or nothing for None or an argument not given.
Result<std::optional<std::string>> to_optional_str(PyObject* object) {
  if (is_absent(object)) return std::nullopt;
  auto text = to_str(object);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// KelmClient(rpc_url=None, *, chain=None, scoring_url=None, admin_url=None,
// faucet_url=None): the arguments are bound and the chain preset checked
// here, on the calling thread; a failure raises before any awaitable.
PyObject* client_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {
      {"rpc_url", false}, {"chain", false}, {"scoring_url", false}, {"admin_url", false}, {"faucet_url", false}};
  static constexpr CallShape kShape{"KelmClient()", kParameters, 1};
  PyObject* bound[5];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  std::optional<std::string> texts[5];
  for (size_t i = 0; i < 5; ++i) {
    auto text = to_optional_str(bound[i]);
    if (!text) return raise_failure(argument_failure(kParameters[i].name, std::move(text.error())));
    texts[i] = std::move(*text);
  }
  auto urls = resolve_client_urls({std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                                   std::move(texts[3]), std::move(texts[4])});
  if (!urls) return raise_failure(urls.error());
  PyErr_SetString(PyExc_TypeError,
                  "KelmClient() cannot be constructed: this build of kelm_sdk has no network client");
  return nullptr;
}

// PyPy does not refuse a base type without Py_TPFLAGS_BASETYPE; this does.
PyObject* client_init_subclass(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "type 'kelm_sdk.KelmClient' is not an acceptable base type");
  return nullptr;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The key argument of encrypt_weights and decrypt_weights (not None for
// encrypt_weights, which draws a random key then): 32 bytes as a byte
// sequence, else a str with the Base58 text of 32 bytes.
Result<sdk::WeightsKey> parse_weights_key(PyObject* key) {
  static constexpr std::string_view kWrongLength = "key must be exactly 32 bytes";
  sdk::WeightsKey out;
  if (auto bytes = to_byte_sequence(key)) {
    if (bytes->view().size() != out.size()) return std::unexpected(Failure::value_error(std::string(kWrongLength)));
    std::copy(bytes->view().begin(), bytes->view().end(), out.begin());
    return out;
  }
  PyErr_Clear();
  if (!PyUnicode_Check(key)) return std::unexpected(Failure::value_error("key must be bytes or a base58 string"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) return std::unexpected(Failure::pending());  // UnicodeEncodeError, a ValueError
  auto decoded = base::base58_decode(std::string_view(utf8, static_cast<size_t>(size)));
  if (!decoded) return std::unexpected(Failure::value_error("Invalid base58 key: Invalid value was given to the function"));
  if (decoded->size() != out.size()) return std::unexpected(Failure::value_error(std::string(kWrongLength)));
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

// Work on `data` of this size or more runs with the interpreter lock
// released, so that other Python threads (an asyncio loop) go on meanwhile.
constexpr size_t kReleaseLockFrom = size_t{64} << 10;

// Runs `work`, which reads `bytes`, the contents of a bytes object (which
// nobody can change), releasing the interpreter lock when they are large.
// The caller holds a reference of its own to that object, not only the
// borrowed argument: while the lock is released, other threads run, and
// they must not be able to free it.
template <class Work>
void on_bytes(std::span<const uint8_t> bytes, Work&& work) {
  if (bytes.size() < kReleaseLockFrom) return work();
  Py_BEGIN_ALLOW_THREADS
  work();
  Py_END_ALLOW_THREADS
}

// A new bytes object holding `data` (the contents of a bytes object the
// caller holds) run through the cipher, written in place: the only copy
// the data makes.
PyObject* cipher_into_new_bytes(const sdk::WeightsKey& key, std::span<const uint8_t> data) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size()));
  if (out == nullptr) return nullptr;
  // Nobody else has seen `out` yet, so it is filled without the lock too.
  const std::span<uint8_t> ciphertext(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)), data.size());
  on_bytes(data, [&] { sdk::apply_weights_cipher(key, data, ciphertext); });
  return out;
}

PyObject* encrypt_weights(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"data"}, {"key", false}};
  static constexpr CallShape kShape{"KelmClient.encrypt_weights()", kParameters, 2};
  PyObject* bound[2];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  const PyRef data_object = PyRef::borrow(bound[0]);  // see on_bytes
  auto data = to_bytes(bound[0]);
  if (!data) return raise_failure(argument_failure("data", std::move(data.error())));
  auto key = is_absent(bound[1]) ? Result<sdk::WeightsKey>(sdk::random_weights_key()) : parse_weights_key(bound[1]);
  if (!key) return raise_failure(key.error());

  PyRef ciphertext = PyRef::steal(cipher_into_new_bytes(*key, *data));
  if (!ciphertext) return nullptr;
  PyRef key_text = PyRef::steal(new_str(base::base58_encode(*key)));
  if (!key_text) return nullptr;
  return PyTuple_Pack(2, ciphertext.get(), key_text.get());
}

PyObject* decrypt_weights(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"data"}, {"key"}};
  static constexpr CallShape kShape{"KelmClient.decrypt_weights()", kParameters, 2};
  PyObject* bound[2];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  const PyRef data_object = PyRef::borrow(bound[0]);  // see on_bytes
  auto data = to_bytes(bound[0]);
  if (!data) return raise_failure(argument_failure("data", std::move(data.error())));
  auto key = parse_weights_key(bound[1]);  // None is refused like any other type
  if (!key) return raise_failure(key.error());
  return cipher_into_new_bytes(*key, *data);
}

PyObject* commitment(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"data"}};
  static constexpr CallShape kShape{"KelmClient.commitment()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  const PyRef data_object = PyRef::borrow(bound[0]);  // see on_bytes
  auto data = to_bytes(bound[0]);
  if (!data) return raise_failure(argument_failure("data", std::move(data.error())));
  base::Hash32 hash;
  on_bytes(*data, [&] { hash = sdk::commitment(*data); });
  return new_str(base::base58_encode(hash));
}

PyObject* to_shannons(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"kelm"}};
  static constexpr CallShape kShape{"KelmClient.to_shannons()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto kelm = to_f64(bound[0]);
  if (!kelm) return raise_failure(argument_failure("kelm", std::move(kelm.error())));
  return PyLong_FromUnsignedLongLong(kelm_to_shannons(*kelm));
}

PyObject* to_kelm(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"shannons"}};
  static constexpr CallShape kShape{"KelmClient.to_kelm()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto shannons = to_u64(bound[0]);
  if (!shannons) return raise_failure(argument_failure("shannons", std::move(shannons.error())));
  return PyFloat_FromDouble(shannons_to_kelm(*shannons));
}

// A SimpleNamespace with url and, in this order, each of encrypted_weights,
// checksum, size and decryption_key that was given and is not None. Nothing
// is validated: scoring decides which of the two forms it accepts.
PyObject* model_manifest(PyObject*, PyObject* args, PyObject* kwargs) {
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
  if (!is_absent(bound[1])) {
    auto bytes = to_byte_sequence(bound[1]);
    if (!bytes) return raise_failure(argument_failure("encrypted_weights", std::move(bytes.error())));
    weights = bytes->bytes_object() != nullptr
                  ? PyRef::borrow(bytes->bytes_object())
                  : PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->view().data()),
                                                           static_cast<Py_ssize_t>(bytes->view().size())));
    if (!weights) return nullptr;
  }
  PyRef checksum;
  if (!is_absent(bound[2])) {
    auto text = to_str(bound[2]);
    if (!text) return raise_failure(argument_failure("checksum", std::move(text.error())));
    checksum = PyRef::steal(new_str(*text));
    if (!checksum) return nullptr;
  }
  PyRef size;
  if (!is_absent(bound[3])) {
    auto value = to_u64(bound[3]);
    if (!value) return raise_failure(argument_failure("size", std::move(value.error())));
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

  PyRef types_module = PyRef::steal(PyImport_ImportModule("types"));
  if (!types_module) return nullptr;
  PyRef namespace_type = PyRef::steal(PyObject_GetAttrString(types_module.get(), "SimpleNamespace"));
  if (!namespace_type) return nullptr;
  PyRef manifest = PyRef::steal(PyObject_CallNoArgs(namespace_type.get()));
  if (!manifest) return nullptr;
  const std::pair<const char*, const PyRef*> attributes[] = {
      {"url", &url_text}, {"encrypted_weights", &weights}, {"checksum", &checksum},
      {"size", &size},    {"decryption_key", &decryption_key},
  };
  for (const auto& [name, value] : attributes) {
    if (*value && PyObject_SetAttrString(manifest.get(), name, value->get()) < 0) return nullptr;
  }
  return manifest.release();
}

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
};

PyMethodDef kTypeMethods[] = {
    {"__init_subclass__", as_py_cfunction(client_init_subclass), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_doc, const_cast<char*>(
                    "KelmClient(rpc_url=None, *, chain=None, scoring_url=None, admin_url=None, faucet_url=None)\n--\n\n"
                    "A client for interacting with the KELM network via gRPC.")},
    {Py_tp_methods, kTypeMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"kelm_sdk.KelmClient", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyRef create_client_class() { return create_class(kSpec, kMethods); }

}  // namespace kelm::python
