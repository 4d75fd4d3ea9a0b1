#include "kelm/base/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kelm::base::log {
namespace {

// The sink is swapped under the mutex and called through a shared copy, so a
// sink removed while another thread is inside it stays alive until that call
// returns.
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
std::atomic<bool> sink_installed{false};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "UNKNOWN";
}

Sink set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::scoped_lock lock(sink_mutex);
  std::shared_ptr<const Sink> previous = std::exchange(current_sink, next);
  sink_installed.store(next != nullptr, std::memory_order_release);
  return previous ? *previous : Sink{};
}

bool enabled() { return sink_installed.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::scoped_lock lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(Event{level, target, message});
}

}  // namespace kelm::base::log
