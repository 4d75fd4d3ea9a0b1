// Envelope: data together with an authority signature. A user-signed
// transaction is the envelope of a SenderSignedData and an EmptySignInfo; a
// certified checkpoint summary is another instance.
//
// SizeOneVec<T> is a list that always holds exactly one element: written as
// a list of length 1; read by decoding every announced element first and
// only then failing with "Expected a vec of size 1" if there were not
// exactly one.
#pragma once

#include <utility>
#include <vector>

#include "kelm/base/debug_text.h"
#include "kelm/base/record.h"
#include "kelm/base/render.h"
#include "kelm/bcs/reader.h"

namespace kelm::types {

template <class Data, class AuthSignature>
struct Envelope {
  Data data;
  AuthSignature auth_signature;

  // The envelope of data built by `Data::from_data(args...)` with a default
  // authority signature (for a user-signed transaction: the transaction data
  // and its simple signatures).
  template <class... Args>
  static Envelope from_data(Args&&... args) {
    return Envelope{Data::from_data(std::forward<Args>(args)...), AuthSignature{}};
  }

  static constexpr auto describe() {
    return base::record("Envelope", base::field("data", &Envelope::data),
                        base::field("auth_signature", &Envelope::auth_signature));
  }
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The authority signature of a user-signed envelope: no fields, no bytes.
struct EmptySignInfo {
  static constexpr auto describe() { return base::record("EmptySignInfo"); }
  friend bool operator==(const EmptySignInfo&, const EmptySignInfo&) = default;
};

template <class T>
struct SizeOneVec {
  T element;

  template <class W>
  void write_bcs(W& writer) const {
    if (writer.put_length(1)) writer.write(element);
  }
  void read_bcs(bcs::Reader& reader) {
    const uint32_t count = reader.take_length();
    if (!reader.ok()) return;
    std::vector<T> elements;
    reader.read_elements(elements, count);
    if (!reader.ok()) return;
    if (elements.size() != 1) return reader.fail(bcs::Error::custom("Expected a vec of size 1"));
    element = std::move(elements.front());
  }
  void write_debug(base::DebugText& out) const {
    out.raw('[');
    base::write_debug(out, element);
    out.raw(']');
  }
  base::Render render() const { return {base::RenderList{{base::render(element)}}}; }
  friend bool operator==(const SizeOneVec&, const SizeOneVec&) = default;
};

}  // namespace kelm::types
