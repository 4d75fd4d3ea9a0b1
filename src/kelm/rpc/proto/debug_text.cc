/*
 * Renders wire messages as one-line debug text. Each write_debug overload opens a RecordWriter
 * with the message name, chains one call per field in print order and ends with end(). Plain
 * fields go through base::write_debug; optional ones print None or Some(...) with a writer the
 * caller supplies. The debug_text functions wrap the same overloads and return the finished
 * string.
 */
#include "kelm/rpc/proto/debug_text.h"

#include <string_view>

namespace kelm::rpc::proto {

namespace {

// Writes "name: value" fields between "Name { " and " }".
class RecordWriter {
 public:
  // The opening is written at construction, so end() must be called once the fields are written to
  // close the record.
  RecordWriter(base::DebugText& out, std::string_view name) : out_(out) {
    out_.raw(name);
    out_.raw(" { ");
  }
  template <class T>
  RecordWriter& field(std::string_view name, const T& value) {
    begin(name);
    base::write_debug(out_, value);
    return *this;
  }
  // An optional field whose present value prints through `write`.
  template <class T, class Write>
  RecordWriter& optional(std::string_view name, const std::optional<T>& value, Write write) {
    begin(name);
    if (!value) {
      out_.raw("None");
    } else {
      // The writer gets the unwrapped value and writes into the same output, which lets nested
      // messages such as Owner print inside Some(...).
      out_.raw("Some(");
      write(*value);
      out_.raw(')');
    }
    return *this;
  }
  void end() { out_.raw(" }"); }

 private:
  // first_ puts ", " before every field but the first, so a record with no fields prints as "Name
  // {  }".
  void begin(std::string_view name) {
    if (!first_) out_.raw(", ");
    first_ = false;
    out_.raw(name);
    out_.raw(": ");
  }
  base::DebugText& out_;
  bool first_ = true;
};

std::string_view owner_kind_name(int32_t kind) {
  static constexpr std::string_view kNames[] = {"Unknown", "Address", "Shared", "Immutable"};
  // The range test comes before indexing, so negative or larger kinds never read past the table;
  // they get an empty view, which no table name is.
  return kind >= 0 && kind <= 3 ? kNames[kind] : std::string_view();
}

template <class T>
std::string to_debug_text(const T& value) {
  base::DebugText out;
  // Unqualified write_debug here resolves to the overloads of this namespace for the proto
  // messages.
  write_debug(out, value);
  return out.take();
}

}  // namespace

void write_debug(base::DebugText& out, const Owner& owner) {
  RecordWriter(out, "Owner")
      .optional("kind", owner.kind,
                [&](int32_t kind) {
                  const std::string_view name = owner_kind_name(kind);
                  // An empty name means the kind is outside 0 to 3, so the number itself is
                  // printed.
                  if (name.empty()) {
                    base::write_debug(out, kind);
                  } else {
                    out.raw(name);
                  }
                })
      .field("address", owner.address)
      .field("version", owner.version)
      .end();
}

void write_debug(base::DebugText& out, const Object& object) {
  RecordWriter(out, "Object")
      .field("object_id", object.object_id)
      .field("version", object.version)
      .field("digest", object.digest)
      .optional("owner", object.owner, [&](const Owner& owner) { write_debug(out, owner); })
      .field("object_type", object.object_type)
      .field("contents", object.contents)
      .field("previous_transaction", object.previous_transaction)
      .end();
}

void write_debug(base::DebugText& out, const google::rpc::LocalizedMessage& message) {
  RecordWriter(out, "LocalizedMessage")
      .field("locale", message.locale)
      .field("message", message.message)
      .end();
}

void write_debug(base::DebugText& out, const google::rpc::BadRequest::FieldViolation& violation) {
  RecordWriter(out, "FieldViolation")
      .field("field", violation.field)
      .field("description", violation.description)
      .field("reason", violation.reason)
      .optional("localized_message", violation.localized_message,
                [&](const google::rpc::LocalizedMessage& m) { write_debug(out, m); })
      .end();
}

std::string debug_text(const Owner& owner) { return to_debug_text(owner); }
std::string debug_text(const Object& object) { return to_debug_text(object); }
std::string debug_text(const google::rpc::LocalizedMessage& message) {
  return to_debug_text(message);
}
std::string debug_text(const google::rpc::BadRequest::FieldViolation& violation) {
  return to_debug_text(violation);
}

}  // namespace kelm::rpc::proto
