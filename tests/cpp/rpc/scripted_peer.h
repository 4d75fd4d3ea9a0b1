// The scripted HTTP/2 peer (scripted_h2_peer.py, on python3-h2) in a child
// process: commands go to its standard input, and the lines it prints are
// gathered as they come, for the test to wait on and to read back.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelm::rpc::testing {

class ScriptedPeer {
 public:
  // Starts the peer with its settings (a JSON object; see the script).
  explicit ScriptedPeer(const std::string& settings = "{}");
  // Tells the peer to quit and waits for it to exit.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Sends one command line ("goaway c1 0 newest", "release all", ...).
  void command(const std::string& line);

  // The lines printed so far.
  std::vector<std::string> lines() const;
  // Waits until the peer has printed everything about what the client has
  // seen so far: the peer prints each line before it takes its next
  // command, and this one it answers.
  void sync();
  // Waits (deadlock guard) until `condition()` holds; it is asked again
  // each time the peer prints, and may read the peer's lines. A wait that
  // gives up throws runtime::testing::Hung, failing the test that waited.
  void wait_until(const std::function<bool()>& condition, const std::string& what);
  // Waits until a line starting with `prefix` has been printed.
  void wait_for_line(const std::string& prefix);
  // How many lines start with `prefix`.
  size_t count(const std::string& prefix) const;

  // Sends "quit" and waits for the peer's last line, "done most M open K":
  // every connection has ended (or the peer's deadline passed). Gives M
  // (the most connections live at once) and sets `open` to K.
  int finish(int* open = nullptr);

 private:
  void read_lines();

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by `mutex_`
  bool ended_ = false;              // the peer closed its output; guarded by `mutex_`
  bool finished_ = false;
  int syncs_ = 0;
};

}  // namespace kelm::rpc::testing
