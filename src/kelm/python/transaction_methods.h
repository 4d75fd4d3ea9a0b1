// The 24 transaction methods of KelmClient, one frame walking the rows of
// transaction_table.h.
//
// On the caller's thread, with the interpreter lock: bind the arguments to
// the row's parameters, check self, copy the signer's key pair, extract the
// other arguments in signature order (TypeError or OverflowError naming the
// first bad one), then run the row's parsing steps (ValueError). Only then
// is the awaitable made, so a bad argument raises from the call itself and
// nothing is sent.
//
// On a worker: derive the sender from the key pair, fetch the row's inputs
// (transaction_inputs.h), build the kind, and hand it to the SDK's retrying
// executor with the kind's name as the label. The awaitable resolves to
// None; every failure there is a RuntimeError with the SDK error's text
// ("Transaction failed: {label} failed: {status}", "gRPC error: {}",
// "Data error: {}") or the fetch's text.
#pragma once

#include <span>

#include "kelm/python/class_builder.h"

namespace kelm::python {

// The class's method entries of the 24 methods, in the order of the
// class's method table.
std::span<MethodEntry> transaction_method_entries();

}  // namespace kelm::python
