/*
 * Computes a transaction's digest by wrapping the shared record hash of its data.
 */
#include "kelm/types/transaction.h"

#include "kelm/types/signable.h"

namespace kelm::types {

TransactionDigest TransactionData::digest() const { return TransactionDigest(signable_hash(*this)); }

}  // namespace kelm::types
