/*
 * Parses address and object-id texts into chain types and builds reporter sets from wire lists,
 * failing with the plain texts that the state conversions pass on.
 */
#include "kelm/rpc/convert/state_fields.h"

namespace kelm::rpc::convert {

StateResult<::kelm::types::KelmAddress> parse_state_address(const std::string& text) {
  auto address = ::kelm::types::KelmAddress::from_str(text);
  if (!address) return std::unexpected(std::string("Invalid KelmAddress"));
  return *address;
}

StateResult<::kelm::types::ObjectID> parse_state_object_id(const std::string& text, std::string_view failure) {
  auto id = ::kelm::types::ObjectID::from_str(text);
  if (!id) return std::unexpected(std::string(failure));
  return *id;
}

StateResult<::kelm::types::ReporterSet> reporter_set_from_proto(const ::kelm::rpc::proto::ReporterSet& set) {
  ::kelm::types::ReporterSet out;
  for (const std::string& text : set.reporters) {
    auto reporter = parse_state_address(text);
    // The first reporter text that does not parse ends the walk with "Invalid KelmAddress", and
    // nothing partial is returned.
    if (!reporter) return std::unexpected(std::move(reporter.error()));
    out.insert(*reporter);
  }
  return out;
}

}  // namespace kelm::rpc::convert
