/*
 * Runs the scripted HTTP/2 peer as a child process joined by two pipes. Commands are written to
 * its input, and a reader thread splits its output into lines, appends them to lines_ under mutex_
 * and signals changed_. Each wait re-checks a condition after every new line, bounded by a 60 s
 * guard. The constructor returns only once the peer has printed its port. finish sends "quit" and
 * reads the final "done" line. The destructor finishes the peer if no one else did, then closes
 * the pipes, joins the reader and reaps the child.
 */
#include "scripted_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../runtime/runtime_test_support.h"
#include "support/spawn.h"

namespace kelm::rpc::testing {
namespace {

// Long enough that only a hang reaches it, on a loaded machine too.
constexpr auto kDeadlockGuard = std::chrono::seconds(60);

// Aborting the whole binary is the only answer, since without pipes or a child there is no peer to
// test against.
[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "scripted peer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

ScriptedPeer::ScriptedPeer(const std::string& settings) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) give_up("cannot make pipes");
  const std::string script = std::string(KELM_SOURCE_DIR) + "/tests/cpp/rpc/scripted_h2_peer.py";
  const auto spawned = kelm::testing::spawn_without_preload({KELM_TEST_PYTHON, script, settings}, in[0], out[1]);
  if (!spawned) give_up(spawned.error());
  pid_ = *spawned;
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends were closed just above, so only the child holds the write end of the output
  // pipe: once it exits, read returns 0 and the reader can stop.
  to_peer_ = in[1];
  from_peer_ = out[0];
  // The reader must already be running, because wait_for_line only sees lines that the reader has
  // stored.
  reader_ = std::thread([this] { read_lines(); });
  wait_for_line("port ");
  for (const std::string& line : lines()) {
    // Parses the text after the five characters of "port ", e.g. "port 40123" gives 40123; if
    // several lines match, the last one wins.
    if (line.starts_with("port ")) port_ = std::atoi(line.c_str() + 5);
  }
}

ScriptedPeer::~ScriptedPeer() {
  // finish can throw Hung; the child is then killed, so the waitpid below cannot block forever.
  if (!finished_) {
    try {
      finish();
    } catch (const runtime::testing::Hung& hung) {
      ADD_FAILURE() << "the scripted peer did not finish: " << hung.what();
      ::kill(pid_, SIGKILL);
    }
  }
  ::close(to_peer_);
  // The reader ends only when the peer's output reaches end of file, so this join waits for the
  // child to close it.
  reader_.join();
  ::close(from_peer_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void ScriptedPeer::command(const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as a failure; it is not retried.
  if (::write(to_peer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    give_up("cannot send \"" + line + "\"");
  }
}

std::vector<std::string> ScriptedPeer::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ScriptedPeer::sync() {
  // Each sync carries a new number, so the "command sync N" line it waits for cannot be one left
  // by an earlier sync.
  const std::string line = "sync " + std::to_string(++syncs_);
  command(line);
  wait_for_line("command " + line);
}

void ScriptedPeer::wait_until(const std::function<bool()>& condition, const std::string& what) {
  const auto give_up_at = std::chrono::steady_clock::now() + kDeadlockGuard;
  for (;;) {
    // The line count is taken before the condition is checked, so a line that arrives between the
    // check and the wait changes the size and ends the wait at once.
    size_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = lines_.size();
    }
    if (condition()) return;
    std::unique_lock lock(mutex_);
    if (ended_) throw runtime::testing::Hung(what + " (the peer exited)");
    if (std::chrono::steady_clock::now() > give_up_at) throw runtime::testing::Hung(what);
    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return lines_.size() != seen || ended_; });
  }
}

void ScriptedPeer::wait_for_line(const std::string& prefix) {
  wait_until([&] { return count(prefix) > 0; }, "\"" + prefix + "\"");
}

size_t ScriptedPeer::count(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

int ScriptedPeer::finish(int* open) {
  // This is set before anything can throw, so the destructor never sends "quit" a second time.
  finished_ = true;
  command("quit");
  wait_for_line("done ");
  // Stays -1 if no "done" line parses; e.g. "done most 2 open 0" gives 2 and sets the open count
  // to 0.
  int most = -1;
  int still_open = -1;
  for (const std::string& line : lines()) {
    if (line.starts_with("done ")) std::sscanf(line.c_str(), "done most %d open %d", &most, &still_open);
  }
  if (open != nullptr) *open = still_open;
  return most;
}

void ScriptedPeer::read_lines() {
  // KELM_PEER_ECHO=1 copies the peer's lines to standard error, to follow a
  // failing test.
  const bool echo = std::getenv("KELM_PEER_ECHO") != nullptr;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(from_peer_, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; end of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> complete;
    // A partial line waits in pending for its newline; e.g. reading "ab\ncd" stores "ab" and keeps
    // "cd".
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      complete.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    if (echo) {
      for (const std::string& line : complete) std::fprintf(stderr, "peer: %s\n", line.c_str());
    }
    std::lock_guard lock(mutex_);
    lines_.insert(lines_.end(), complete.begin(), complete.end());
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Text after the last newline is never stored; the ended_ flag wakes any waiter so it can throw
  // instead of waiting out the guard.
  ended_ = true;
  changed_.notify_all();
}

}  // namespace kelm::rpc::testing
