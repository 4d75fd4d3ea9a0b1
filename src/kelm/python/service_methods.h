// KelmClient's methods that reach the services beside the node:
//
//   request_faucet(address)    the faucet's reply, a namespace (status,
//                              coins_sent: amount, id, transfer_tx_digest).
//                              Without a faucet: RuntimeError "No faucet_url
//                              was provided when creating KelmClient" from
//                              the call itself. The faucet's mutex is held
//                              from before the call until the Python reply
//                              exists, so requests of one client are served
//                              one after another; a status is RuntimeError
//                              with its text and no prefix.
//   fetch_model(model_id), fetch_submission_data(target_id)
//                              the body of "/model/{id}" or "/data/{id}" from
//                              the node's proxy, as bytes. The id is parsed
//                              in the task (a bad one fails the awaitable
//                              with ValueError); a failed download is
//                              RuntimeError "All {} validators failed, last
//                              error: {}". No lock.
//   score(data_url, models, target_embedding, data=None, data_checksum=None,
//         data_size=None, seed=0)
//                              arguments as in score_arguments.h; the reply
//                              is a SimpleNamespace(winner, loss_score,
//                              embedding, distance).
//   scoring_health()           a bool.
//   advance_epoch()            the new epoch, an int.
// The scoring and admin calls fail on await with RuntimeError "Service not
// configured: No scoring_url (admin_url) was provided when creating
// KelmClient" on a client without that service, or "gRPC error: {}".
#pragma once

#include <span>

#include "kelm/python/class_builder.h"

namespace kelm::python {

// The class's method entries, in the order of the class's method table.
std::span<MethodEntry> service_method_entries();

}  // namespace kelm::python
