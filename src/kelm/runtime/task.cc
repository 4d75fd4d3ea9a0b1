/*
 * Converts a task's stored exception into readable text, and tells whether an exception is the
 * operation_aborted error that cancellation throws.
 */
#include "kelm/runtime/task.h"

#include <system_error>

#include <asio/error.hpp>

namespace kelm::runtime {

std::string TaskError::message() const {
  if (kind == Kind::cancelled) return "task was cancelled";
  if (!exception) return "task failed";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed: unknown exception";
  }
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    // Rethrowing is the only way to find the exception's type; any other type, or a system_error
    // with another code, counts as no cancellation.
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace kelm::runtime
