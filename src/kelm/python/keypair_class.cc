#include "kelm/python/keypair_class.h"

#include <fmt/format.h>
#include <sodium.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kelm/base/hex.h"
#include "kelm/base/invariant.h"
#include "kelm/base/utf8.h"
#include "kelm/bcs/bcs.h"
#include "kelm/python/binder.h"
#include "kelm/python/class_builder.h"
#include "kelm/python/conversions.h"
#include "kelm/sdk/keypair.h"

namespace kelm::python {
namespace {

constexpr const char* kClassName = "Keypair";

// `constructed` is set once `keypair` holds a key pair. The memory comes
// zeroed from tp_alloc, so an instance allocated some other way (a
// replaced __new__ that calls object.__new__, which PyPy also allows
// directly) has no key pair, and is never read or destroyed as one.
struct KeypairObject {
  PyObject_HEAD
  bool constructed;
  sdk::Keypair keypair;
};

PyObject* new_keypair_object(PyObject* cls, sdk::Keypair keypair) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* keypair_object = reinterpret_cast<KeypairObject*>(object);
  new (&keypair_object->keypair) sdk::Keypair(std::move(keypair));
  keypair_object->constructed = true;
  return object;
}

void keypair_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  auto* keypair_object = reinterpret_cast<KeypairObject*>(object);
  if (keypair_object->constructed) keypair_object->keypair.~Keypair();  // wipes the secret
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* keypair_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create 'kelm_sdk.Keypair' instances");
  return nullptr;
}

// PyPy does not refuse a base type without Py_TPFLAGS_BASETYPE; this does.
PyObject* keypair_init_subclass(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "type 'kelm_sdk.Keypair' is not an acceptable base type");
  return nullptr;
}

// The key pair inside `object`, which must be a Keypair made by this
// module. The class cannot be subclassed, and every Keypair class this
// module creates frees its instances with keypair_dealloc, which is how
// they are recognised. An instance allocated around the module (possible on
// PyPy, see KeypairObject) has no key pair, and says so.
Result<const sdk::Keypair*> keypair_of(PyObject* object) {
  if (Py_TYPE(object)->tp_dealloc != keypair_dealloc) {
    return std::unexpected(
        Failure::type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(object), kClassName)));
  }
  if (!reinterpret_cast<KeypairObject*>(object)->constructed) {
    return std::unexpected(Failure::type_error(fmt::format(
        "'{}' object was never initialised: make one with a static method such as {}.generate()", kClassName,
        kClassName)));
  }
  return &reinterpret_cast<KeypairObject*>(object)->keypair;
}

// A str that holds a secret: the Python text is made, then the copy wiped.
PyObject* secret_text(std::string text) {
  PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  sodium_memzero(text.data(), text.size());
  return result;
}

// Hex digits of either case into bytes. The length is checked first ("Odd
// number of digits"), then each character in order ("Invalid character
// 'g' at position 3", counting from zero).
Result<std::vector<uint8_t>> decode_secret_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(Failure::value_error("Invalid hex string: Odd number of digits"));
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto digit = base::hex_digit_value(text[i]);
    if (!digit) {
      // Every character before this one is an ASCII digit, so the byte
      // index is also the character index; show the whole character.
      size_t end = i;
      base::decode_utf8(text, end);
      sodium_memzero(bytes.data(), bytes.size());
      return std::unexpected(Failure::value_error(
          fmt::format("Invalid hex string: Invalid character '{}' at position {}", text.substr(i, end - i), i)));
    }
    bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] << 4 | *digit);
  }
  return bytes;
}

Result<sdk::Keypair> keypair_from_secret_bytes(std::span<const uint8_t> secret) {
  if (secret.size() != 32) {
    return std::unexpected(Failure::value_error(fmt::format("Secret key must be exactly 32 bytes, got {}", secret.size())));
  }
  auto keypair = sdk::Keypair::from_secret_key(secret);
  if (!keypair) return std::unexpected(Failure::value_error(keypair.error().to_string()));
  return std::move(*keypair);
}

// Bytes, a bytearray or a list or tuple of ints first; then a str, which is
// Bech32 key text when it starts with "kelmprivkey", else hex with one
// lowercase "0x" stripped. Every other type is a ValueError.
Result<sdk::Keypair> keypair_from_secret_argument(PyObject* secret) {
  if (auto bytes = to_byte_sequence(secret)) {
    return keypair_from_secret_bytes(bytes->view());
  } else if (!is_type_mismatch(bytes.error())) {
    return std::unexpected(std::move(bytes.error()));
  }

  if (!PyUnicode_Check(secret)) {
    return std::unexpected(
        Failure::value_error("secret_key must be bytes, a hex string, or a Bech32 kelmprivkey1... string"));
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(secret, &size);
  if (utf8 == nullptr) return std::unexpected(Failure::pending());  // UnicodeEncodeError, a ValueError
  std::string_view text(utf8, static_cast<size_t>(size));

  if (text.starts_with(types::KelmKeyPair::kBech32Prefix)) {
    auto keypair = sdk::Keypair::from_encoded(text);
    if (!keypair) return std::unexpected(Failure::value_error(keypair.error().to_string()));
    return std::move(*keypair);
  }
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto bytes = decode_secret_hex(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto keypair = keypair_from_secret_bytes(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return keypair;
}

// --- static methods --------------------------------------------------------

PyObject* generate(PyObject* cls, PyObject*) { return new_keypair_object(cls, sdk::Keypair::generate()); }

PyObject* from_secret_key(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"secret"}};
  static constexpr CallShape kShape{"Keypair.from_secret_key()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto keypair = keypair_from_secret_argument(bound[0]);
  if (!keypair) return raise_failure(keypair.error());
  return new_keypair_object(cls, std::move(*keypair));
}

PyObject* from_mnemonic(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"mnemonic"}};
  static constexpr CallShape kShape{"Keypair.from_mnemonic()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto phrase = to_str(bound[0]);
  if (!phrase) return raise_failure(argument_failure("mnemonic", std::move(phrase.error())));
  auto keypair = sdk::Keypair::from_mnemonic(*phrase);
  if (!keypair) return raise_failure(Failure::value_error(keypair.error().to_string()));
  return new_keypair_object(cls, std::move(*keypair));
}

PyObject* from_encoded(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"encoded"}};
  static constexpr CallShape kShape{"Keypair.from_encoded()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto text = to_str(bound[0]);
  if (!text) return raise_failure(argument_failure("encoded", std::move(text.error())));
  auto keypair = sdk::Keypair::from_encoded(*text);
  if (!keypair) return raise_failure(Failure::value_error(keypair.error().to_string()));
  return new_keypair_object(cls, std::move(*keypair));
}

// --- instance methods ------------------------------------------------------

PyObject* address(PyObject* self, PyObject*) {
  auto keypair = keypair_of(self);
  if (!keypair) return raise_failure(keypair.error());
  const std::string hex = (*keypair)->address().to_hex();
  return PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size()));
}

PyObject* sign(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParameters[] = {{"tx_data_bytes"}};
  static constexpr CallShape kShape{"Keypair.sign()", kParameters, 1};
  PyObject* bound[1];
  if (!bind_arguments(kShape, args, 0, kwargs, bound)) return nullptr;
  auto keypair = keypair_of(self);
  if (!keypair) return raise_failure(keypair.error());
  auto tx_data = to_bytes(bound[0]);
  if (!tx_data) return raise_failure(argument_failure("tx_data_bytes", std::move(tx_data.error())));

  auto data = bcs::from_bcs_bytes<types::TransactionData>(*tx_data);  // all input must be consumed
  if (!data) return raise_failure(Failure::value_error(data.error().message));
  const auto signed_bytes = bcs::to_bcs_bytes((*keypair)->sign_transaction(std::move(*data)));
  base::expect_invariant(signed_bytes.has_value(), "BCS serialization should not fail");
  return new_bytes(*signed_bytes);
}

PyObject* to_secret_key(PyObject* self, PyObject*) {
  auto keypair = keypair_of(self);
  if (!keypair) return raise_failure(keypair.error());
  return secret_text(base::to_hex((*keypair)->to_secret_key().view()));
}

PyObject* to_encoded(PyObject* self, PyObject*) {
  auto keypair = keypair_of(self);
  if (!keypair) return raise_failure(keypair.error());
  return secret_text((*keypair)->to_encoded());
}

MethodEntry kMethods[] = {
    {MethodKind::kStatic,
     {"generate", generate, METH_NOARGS, "generate()\n--\n\nGenerate a random Ed25519 keypair."}},
    {MethodKind::kStatic,
     {"from_secret_key", as_py_cfunction(from_secret_key), METH_VARARGS | METH_KEYWORDS,
      "from_secret_key(secret)\n--\n\n"
      "Create a keypair from a 32-byte secret key (raw bytes, hex string,\n"
      "or Bech32-encoded ``kelmprivkey1...`` string)."}},
    {MethodKind::kStatic,
     {"from_mnemonic", as_py_cfunction(from_mnemonic), METH_VARARGS | METH_KEYWORDS,
      "from_mnemonic(mnemonic)\n--\n\nDerive a keypair from a BIP39 mnemonic phrase."}},
    {MethodKind::kStatic,
     {"from_encoded", as_py_cfunction(from_encoded), METH_VARARGS | METH_KEYWORDS,
      "from_encoded(encoded)\n--\n\n"
      "Create a keypair from a Bech32-encoded private key (``kelmprivkey1...``).\n"
      "This is the format produced by ``kelm keytool export``."}},
    {MethodKind::kInstanceMethod,
     {"address", address, METH_NOARGS,
      "address($self)\n--\n\nReturn the KELM address (0x-prefixed hex) for this keypair."}},
    {MethodKind::kInstanceMethod,
     {"sign", as_py_cfunction(sign), METH_VARARGS | METH_KEYWORDS,
      "sign($self, tx_data_bytes)\n--\n\n"
      "Sign BCS-encoded TransactionData bytes.\n"
      "Returns BCS-encoded signed Transaction bytes."}},
    {MethodKind::kInstanceMethod,
     {"to_secret_key", to_secret_key, METH_NOARGS,
      "to_secret_key($self)\n--\n\nExport the secret key as a hex string (64 hex chars = 32 bytes)."}},
    {MethodKind::kInstanceMethod,
     {"to_encoded", to_encoded, METH_NOARGS,
      "to_encoded($self)\n--\n\n"
      "Export as a Bech32-encoded string (``kelmprivkey1...``).\n"
      "This format can be imported via ``kelm keytool import``."}},
};

PyMethodDef kTypeMethods[] = {
    {"__init_subclass__", as_py_cfunction(keypair_init_subclass), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(keypair_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(keypair_new)},
    {Py_tp_doc, const_cast<char*>("Ed25519 keypair for signing KELM transactions.")},
    {Py_tp_methods, kTypeMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"kelm_sdk.Keypair", sizeof(KeypairObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyRef create_keypair_class() { return create_class(kSpec, kMethods); }

Result<sdk::Keypair> copy_keypair(PyObject* object) {
  auto keypair = keypair_of(object);
  if (!keypair) return std::unexpected(std::move(keypair.error()));
  return (*keypair)->copy();
}

}  // namespace kelm::python
