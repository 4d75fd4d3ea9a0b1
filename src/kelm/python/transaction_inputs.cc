#include "kelm/python/transaction_inputs.h"

namespace kelm::python {

rpc::proto::ListOwnedObjectsRequest coin_listing_request(const types::KelmAddress& owner, uint32_t page_size) {
  rpc::proto::ListOwnedObjectsRequest request;
  request.owner = owner.to_hex();
  request.page_size = page_size;
  request.object_type = std::string(types::ObjectType{types::ObjectType::Coin{}}.name());
  return request;
}

std::vector<types::ObjectID> ids_to_fetch(const Slot& slot) {
  if (const auto* one = std::get_if<types::ObjectID>(&slot)) return {*one};
  return std::get<std::vector<types::ObjectID>>(slot);
}

}  // namespace kelm::python
