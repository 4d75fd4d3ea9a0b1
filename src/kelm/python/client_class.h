// The Python class KelmClient: the asynchronous client of the network, and
// six synchronous static methods that need no client (unit conversions,
// weight encryption and commitments, model manifests for scoring). It
// cannot be subclassed.
#pragma once

#include "kelm/python/py_ref.h"

namespace kelm::python {

// The class object, or null with the exception set.
PyRef create_client_class();

}  // namespace kelm::python
