// KelmClient.list_targets and KelmClient.get_targets: one page of the
// node's targets (target_listing.h builds the request and the records).
//
//   list_targets(status=None, claimable=False, epoch=None, limit=None, read_mask=None)
//       a namespace (targets, next_page_token)
//   get_targets(status=None, claimable=False, epoch=None, limit=None)
//       the list of targets; the token is dropped, and the default mask is
//       always used
// Arguments, converted on the caller's thread: status a str; claimable a
// bool only (an int is a TypeError); epoch an int of 64 bits and limit one
// of 32 bits (OverflowError beyond); read_mask a str. A failed node call is
// RuntimeError with the status's text.
#pragma once

#include "kelm/python/py_ref.h"

namespace kelm::python {

PyObject* list_targets(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_targets(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kelm::python
