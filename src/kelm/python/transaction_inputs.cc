/*
 * Turns an object-reference slot into the list of ids that fetch_object_refs reads.
 */
#include "kelm/python/transaction_inputs.h"

namespace kelm::python {

std::vector<types::ObjectID> ids_to_fetch(const Slot& slot) {
  if (const auto* one = std::get_if<types::ObjectID>(&slot)) return {*one};
  return std::get<std::vector<types::ObjectID>>(slot);
}

}  // namespace kelm::python
