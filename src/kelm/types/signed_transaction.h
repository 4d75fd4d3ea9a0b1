// Signed transactions: the transaction data behind its intent, with the
// senders' user signatures, wrapped in an envelope. These bytes are what a
// key pair's signing returns and what execution accepts:
//
//   01                   the one element of SenderSignedData
//   00 00 01             the intent (as read: other valid intents are kept)
//   <transaction data>   its canonical bytes
//   m, then m times <ULEB128 length><signature byte form>
//   (EmptySignInfo writes nothing)
//
// Nothing checks that the signatures sign this data or how many there are.
#pragma once

#include <vector>

#include "kelm/types/envelope.h"
#include "kelm/types/intent.h"
#include "kelm/types/multisig.h"
#include "kelm/types/transaction.h"

namespace kelm::types {

struct SenderSignedTransaction {
  IntentMessage<TransactionData> intent_message;
  std::vector<GenericSignature> tx_signatures;

  static constexpr auto describe() {
    return base::record("SenderSignedTransaction",
                        base::field("intent_message", &SenderSignedTransaction::intent_message),
                        base::field("tx_signatures", &SenderSignedTransaction::tx_signatures));
  }
  friend bool operator==(const SenderSignedTransaction&, const SenderSignedTransaction&) = default;
};

struct SenderSignedData {
  SizeOneVec<SenderSignedTransaction> transactions;

  const SenderSignedTransaction& transaction() const { return transactions.element; }

  // The transaction intent over `data`, with the given simple signatures as
  // user signatures, in order. Nothing is checked.
  static SenderSignedData from_data(TransactionData data, std::vector<Signature> signatures) {
    SenderSignedData out;
    auto& tx = out.transactions.element;
    tx.intent_message = {Intent::transaction(), std::move(data)};
    tx.tx_signatures.reserve(signatures.size());
    for (auto& s : signatures) tx.tx_signatures.emplace_back(std::move(s));
    return out;
  }

  static constexpr auto describe() {
    return base::newtype("SenderSignedData", base::field(&SenderSignedData::transactions));
  }
  friend bool operator==(const SenderSignedData&, const SenderSignedData&) = default;
};

// A user-signed transaction. SignedTransaction::from_data(data, signatures)
// builds one.
using SignedTransaction = Envelope<SenderSignedData, EmptySignInfo>;

}  // namespace kelm::types
