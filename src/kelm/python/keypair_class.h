// The Python class Keypair: an Ed25519 signing key (the SDK Keypair) that
// never changes. It has no constructor, so calling the class raises
// TypeError, and it cannot be subclassed; instances come only from its
// four static methods.
#pragma once

#include "kelm/python/failure.h"
#include "kelm/python/py_ref.h"
#include "kelm/sdk/keypair.h"

namespace kelm::python {

// The class object, or null with the exception set.
PyRef create_keypair_class();

// A copy of the SDK key pair of a Keypair instance, for an argument such as
// a transaction's signer; anything else is the TypeError "'{}' object is
// not an instance of 'Keypair'", the text of a wrong self.
Result<sdk::Keypair> copy_keypair(PyObject* object);

}  // namespace kelm::python
