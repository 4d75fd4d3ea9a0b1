// Interrupts the bridge meets where it cannot raise them, kept until it can.
//
// An interrupt is an exception that is not an Exception: KeyboardInterrupt
// or SystemExit, as a signal handler raises it between any two lines of
// Python code. Closing a loop's queue runs Python code (the futures'
// done(), PyPy's helper), and it runs where nothing can be raised: in the
// deallocation of the loop's reader, in the cycle collector, in the sweep
// of a call's start (among other loops' is_closed()), or as a call start
// that already fails lets go of its call. There the bridge finishes its
// bookkeeping, keeps the interrupt for the thread it came on, and raises
// it at that thread's next call start or drain of a loop's queue
// (bridge.cc; the start that swept, or that failed, raises it at once),
// so it reaches the program.
//
// One interrupt is kept per thread; one met while another is kept is
// dropped (both stand for the same wish to stop). A child made by fork()
// does not inherit its parent's. A thread that ends with one kept leaks it
// (its thread state is gone; the object is not released). All of it under
// the interpreter lock.
#pragma once

#include "kelm/python/py_ref.h"

namespace kelm::python {

// An exception is pending and it is an interrupt.
bool pending_is_interrupt();

// Takes the pending exception, an interrupt, and keeps it for this thread.
void keep_interrupt();

// Clears the pending exception; an interrupt is kept instead.
void clear_keeping_interrupt();

// Sets this thread's kept interrupt as the pending exception (in place of
// any pending one) and lets go of it; false when none is kept.
bool raise_kept_interrupt();

}  // namespace kelm::python
