// Debug texts of the wire messages that diagnostics and conversion errors
// show, in the single-line form of kelm/base/debug_text.h: the message name
// and every field in tag order. A kelm.rpc field is an optional value (None
// or Some(...)); a google.rpc text is always shown, quoted.
//
//   Owner { kind: Some(Address), address: Some("ab"), version: None }
//   FieldViolation { field: "f", description: "", reason: "", localized_message: None }
#pragma once

#include <string>

#include "kelm/base/debug_text.h"
#include "kelm/rpc/proto/google/rpc/error_details.pb.h"
#include "kelm/rpc/proto/object.pb.h"

namespace kelm::rpc::proto {

// A present `kind` shows the OwnerKind name for 0 to 3 (Unknown, Address,
// Shared, Immutable) and the bare number for any other value.
void write_debug(base::DebugText& out, const Owner& owner);
void write_debug(base::DebugText& out, const Object& object);
void write_debug(base::DebugText& out, const google::rpc::LocalizedMessage& message);
void write_debug(base::DebugText& out, const google::rpc::BadRequest::FieldViolation& violation);

std::string debug_text(const Owner& owner);
std::string debug_text(const Object& object);
std::string debug_text(const google::rpc::LocalizedMessage& message);
std::string debug_text(const google::rpc::BadRequest::FieldViolation& violation);

}  // namespace kelm::rpc::proto
