// The structured logging facade. Library code emits events, each with a
// level, a target (the emitting module, e.g. "sdk::proxy_client") and one
// "message" field. Nothing in the library installs a sink, so by default an
// event is discarded before its message is even formatted; emitting never
// changes behaviour and never fails. Tests (or an embedding program) install
// a sink to observe events.
//
// Thread-safe: events may be emitted from any thread while a sink is set or
// removed; a sink must itself be safe to call from several threads at once.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kelm::base::log {

enum class Level : uint8_t { kError, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` (an empty function removes it) and returns the previous one.
Sink set_sink(Sink sink);

// True while a sink is installed.
bool enabled();

// Hands one event to the sink, if there is one.
void emit(Level level, std::string_view target, std::string_view message);

// Formats and emits only when a sink is installed.
template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled()) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  emit(level, target, message);
}

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::kInfo, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  event(Level::kWarn, target, format, std::forward<Args>(args)...);
}

// Installs a sink for the lifetime of the object and restores the previous
// one afterwards (for tests).
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

}  // namespace kelm::base::log
