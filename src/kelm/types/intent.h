// Intent and IntentMessage: what a user signs is the canonical bytes of an
// intent (scope, version, app id: one byte each) followed directly by the
// signed value. Transactions use the intent 00 00 01.
#pragma once

#include <cstdint>
#include <string>

#include "kelm/base/blake2b.h"
#include "kelm/base/invariant.h"
#include "kelm/base/record.h"
#include "kelm/bcs/bcs.h"
#include "kelm/types/crypto.h"

namespace kelm::types {

struct Intent {
  uint8_t scope = 0;    // 0 to 8; 0 is transaction data
  uint8_t version = 0;  // always 0
  uint8_t app_id = 1;   // 0 or 1

  static constexpr Intent transaction() { return Intent{0, 0, 1}; }

  static constexpr auto describe() {
    return base::record("Intent", base::field("scope", &Intent::scope), base::field("version", &Intent::version),
                        base::field("app_id", &Intent::app_id));
  }
  // Writes the three bytes; the version byte is always 0, whatever the
  // value holds, since no reader accepts another.
  template <class W>
  void write_bcs(W& writer) const {
    if (!writer.enter("Intent")) return;
    const uint8_t bytes[3] = {scope, 0, app_id};
    writer.put_bytes(bytes, sizeof bytes);
    writer.leave();
  }
  // Reads the three bytes in order, checking each as it comes.
  void read_bcs(bcs::Reader& reader) {
    if (!reader.enter("Intent")) return;
    scope = reader.take_byte();
    if (reader.ok() && scope > 8) {
      return reader.fail(bcs::Error::custom("invalid value: " + std::to_string(scope) +
                                            ", expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8"));
    }
    version = reader.take_byte();
    if (reader.ok() && version != 0) {
      return reader.fail(bcs::Error::custom("invalid value: " + std::to_string(version) + ", expected 0"));
    }
    app_id = reader.take_byte();
    if (reader.ok() && app_id > 1) {
      return reader.fail(bcs::Error::custom("invalid value: " + std::to_string(app_id) + ", expected 0 or 1"));
    }
    reader.leave();
  }
  friend bool operator==(const Intent&, const Intent&) = default;
};

template <class T>
struct IntentMessage {
  Intent intent;
  T value;

  static constexpr auto describe() {
    return base::record("IntentMessage", base::field("intent", &IntentMessage::intent),
                        base::field("value", &IntentMessage::value));
  }
  friend bool operator==(const IntentMessage&, const IntentMessage&) = default;
};

template <class IntentMessage, class Signer>
Signature Signature::new_secure(const IntentMessage& message, const Signer& signer) {
  auto bytes = bcs::to_bcs_bytes(message);
  base::expect_invariant(bytes.has_value(), "Message serialization should not fail");
  const auto digest = base::Blake2b256::digest(*bytes);
  return signer.sign(digest);
}

}  // namespace kelm::types
