// The mutation loop of engine.h. This file is built without coverage
// instrumentation, so only the code under test leaves edges.
#include "fuzz/engine/engine.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace kelm::fuzz {
namespace {

// --- coverage -------------------------------------------------------------

constexpr size_t kMapSize = size_t{1} << 16;
// One counter per slot of the 65536-slot edge map, filled during a run and read by Reached::merge;
// a uint8_t counter wraps, so 256 hits of one slot read back as 0.
alignas(64) uint8_t g_hits[kMapSize];
// The previous block's hash shifted right by one, so the edges A to B and B to A land in different
// slots and a block that repeats itself does not hash to slot 0.
uintptr_t g_previous = 0;
// True only while execute runs the driver, so edges taken while the engine reads files or merges
// coverage are not counted.
bool g_tracing = false;

// --- the input being run, saved if the process ends during it ------------

Bytes g_current;
// Set only around one driver call; on_death and the hang watchdog both clear it with exchange, so
// at most one of them saves the input.
std::atomic<bool> g_running{false};
// Start time of the current run in steady-clock milliseconds, read by the watchdog thread.
std::atomic<int64_t> g_started_ms{0};
std::string g_crash_dir = ".";
// Replaced in main by the program's file name; printed in every message and mixed into the random
// seed.
std::string g_driver = "driver";

}  // namespace
}  // namespace kelm::fuzz

// Called by the instrumented code at every basic block: counts the edge
// from the previous block to this one (the hash of two return addresses).
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  using namespace kelm::fuzz;
  // Blocks reached outside a run leave no edge.
  if (!g_tracing) return;
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // The return address is mixed and multiplied, and its top 16 bits are kept, so block is always
  // below 65536.
  const uintptr_t block = (here ^ (here >> 17)) * 0x9E3779B97F4A7C15ull >> 48;
  // XOR of this block with the shifted previous one names the edge; the mask keeps the index
  // inside g_hits.
  ++g_hits[(block ^ g_previous) & (kMapSize - 1)];
  g_previous = block >> 1;
}

extern "C" const char* __asan_default_options() {
  // Any allocation a hostile length could ask for is a finding; so is a
  // leak, an abort, and memory beyond what a decoder should ever need.
  return "handle_abort=1:detect_leaks=1:allocator_may_return_null=0:max_allocation_size_mb=1024:"
         "hard_rss_limit_mb=3072:print_summary=1";
}
// halt_on_error ends the process at the first UBSan report, which lets the death callback save the
// input.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace kelm::fuzz {
namespace {

// 64-bit FNV-1a; it names saved crash and corpus files, deduplicates inputs in main and seeds the
// random generator. The empty input hashes to the starting constant.
uint64_t fnv1a(const Bytes& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  return hash;
}

// Written with plain system calls: this runs inside a dying process.
void save_current(const char* prefix) {
  // snprintf cuts a longer path to this buffer rather than overrunning it.
  char path[4096];
  // The file name is the prefix, a dash and 16 hex digits of the input's hash, so the same input
  // always gets the same name.
  std::snprintf(path, sizeof path, "%s/%s-%016" PRIx64, g_crash_dir.c_str(), prefix, fnv1a(g_current));
  // If the file cannot be opened, nothing is written and nothing is printed.
  if (FILE* out = std::fopen(path, "wb")) {
    if (!g_current.empty()) std::fwrite(g_current.data(), 1, g_current.size(), out);
    std::fclose(out);
    std::fprintf(stderr, "kelm-fuzz %s: the input (%zu bytes) is in %s\n", g_driver.c_str(), g_current.size(), path);
  }
}

// Registered as the sanitizer death callback; a death outside execute finds g_running false and
// saves nothing.
void on_death() {
  if (g_running.exchange(false)) save_current("crash");
}

// A steady clock, so wall-clock changes neither cause nor hide a timeout.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ends the process when one input runs longer than `timeout_ms`.
void watch_for_hangs(int64_t timeout_ms) {
  // A detached thread polls every 200 ms, so a hang is caught up to about 200 ms after the
  // timeout; with 20000 ms, between 20.0 and 20.2 s into the run.
  std::thread([timeout_ms] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (g_running.load() && now_ms() - g_started_ms.load() > timeout_ms) {
        // The exchange decides between this thread and on_death which one saves the input.
        if (g_running.exchange(false)) {
          std::fprintf(stderr, "kelm-fuzz %s: an input ran longer than %" PRId64 " ms\n", g_driver.c_str(), timeout_ms);
          save_current("timeout");
        }
        // _Exit skips destructors and atexit handlers, which the still-running driver thread could
        // be using; exit code 70 marks a timeout.
        std::_Exit(70);
      }
    }
  }).detach();
}

// Runs one input; fills g_hits.
void execute(const Bytes& input) {
  // Stored first, so a crash anywhere in the run saves this input.
  g_current = input;
  std::memset(g_hits, 0, sizeof g_hits);
  // Resetting the previous block makes the first edge of each run land in the same slot.
  g_previous = 0;
  // The start time is stored before g_running, so the watchdog never pairs a running flag with the
  // last run's start time.
  g_started_ms.store(now_ms());
  g_running.store(true);
  g_tracing = true;
  // A copy of exactly the input's length, so reads past its end are seen.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(input.size(), 1)]);
  // An empty input gets a one-byte buffer and is passed with size 0.
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  // The driver's return value is ignored.
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_tracing = false;
  g_running.store(false);
}

// --- what the corpus has reached ------------------------------------------

uint8_t bucket(uint8_t hits) {
  // Maps a hit count to one bit: 1, 2 and 3 give 1, 2 and 4; 4 to 7 give 8; 8 to 15 give 16; 16 to
  // 31 give 32; 32 to 127 give 64; 128 and above give 128.
  if (hits == 0) return 0;
  if (hits <= 3) return static_cast<uint8_t>(1u << (hits - 1));
  if (hits <= 7) return 8;
  if (hits <= 15) return 16;
  if (hits <= 31) return 32;
  if (hits <= 127) return 64;
  return 128;
}

// The union, per slot, of the bucket bits of every merged run; it lives for the whole fuzzing
// session.
class Reached {
 public:
  // Merges the last run's edges; true when one of them is new.
  bool merge() {
    bool fresh = false;
    // Reads the map eight bytes at a time, which relies on g_hits being 64-byte aligned, and skips
    // groups with no hits.
    const auto* words = reinterpret_cast<const uint64_t*>(g_hits);
    for (size_t w = 0; w < kMapSize / 8; ++w) {
      if (words[w] == 0) continue;
      for (size_t i = w * 8; i < w * 8 + 8; ++i) {
        const uint8_t b = bucket(g_hits[i]);
        // Fresh when this bucket's bit was never seen here: a slot once hit once (bit 1) and now
        // hit 5 times (bit 8) counts as fresh.
        if ((seen_[i] & b) != b) {
          // edges_ grows only the first time a slot is hit at all; new buckets of a known slot add
          // none.
          if (seen_[i] == 0) ++edges_;
          seen_[i] |= b;
          fresh = true;
        }
      }
    }
    return fresh;
  }
  size_t edges() const { return edges_; }

 private:
  std::array<uint8_t, kMapSize> seen_{};
  size_t edges_ = 0;
};

// --- mutations ------------------------------------------------------------

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // next() % n; below(0) returns 0, so callers may pass a size that is zero.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

// Values at or around byte, 16-bit, 32-bit and 64-bit boundaries, used by the integer and varint
// mutations.
constexpr uint64_t kInterestingValues[] = {0,      1,          2,          7,          8,          0x7f,
                                           0x80,   0xff,       0x100,      0x3fff,     0x4000,     0x7fff,
                                           0x8000, 0xffff,     0x10000,    0x7fffffff, 0x80000000, 0xffffffff,
                                           32,     64,         96,         4096,       1u << 20,   ~0ull,
                                           ~0ull >> 1, 1ull << 32, 1ull << 63};

class Mutator {
 public:
  Mutator(const Target& target, Random& random) : target_(target), random_(random) {}

  Bytes mutate(const Bytes& parent, const std::vector<Bytes>& corpus) {
    Bytes out = parent;
    // Half the time 1 or 2 steps, otherwise 1 to 8.
    const size_t steps = 1 + random_.below(random_.below(2) ? 2 : 8);
    for (size_t i = 0; i < steps; ++i) step(out, corpus);
    // The cut to max_length comes after all steps, so intermediate steps may grow the input
    // further.
    if (out.size() > target_.max_length) out.resize(target_.max_length);
    return out;
  }

 private:
  // From 0 to size inclusive, so an insert may also go at the end.
  size_t position(const Bytes& b) { return random_.below(b.size() + 1); }

  void insert(Bytes& out, size_t at, const uint8_t* data, size_t size) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), data, data + size);
  }

  void step(Bytes& out, const std::vector<Bytes>& corpus) {
    // Thirteen cases; the dictionary has two of them and so twice the weight of the others.
    switch (random_.below(13)) {
      case 0:  // flip a bit
        if (!out.empty()) out[random_.below(out.size())] ^= static_cast<uint8_t>(1u << random_.below(8));
        break;
      case 1:  // a random byte
        if (!out.empty()) out[random_.below(out.size())] = static_cast<uint8_t>(random_.next());
        break;
      case 2: {  // add or subtract a little
        if (out.empty()) break;
        auto& b = out[random_.below(out.size())];
        // Adds a value from -16 to +16, wrapping modulo 256.
        b = static_cast<uint8_t>(b + static_cast<uint8_t>(random_.below(33)) - 16);
        break;
      }
      case 3: {  // insert random bytes
        uint8_t data[8];
        const size_t n = 1 + random_.below(8);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(random_.next());
        insert(out, position(out), data, n);
        break;
      }
      case 4: {  // erase a range
        if (out.empty()) break;
        const size_t at = random_.below(out.size());
        // At least one byte and at most 16, never past the end.
        const size_t n = 1 + random_.below(std::min<size_t>(out.size() - at, 16));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5: {  // duplicate a range
        if (out.empty()) break;
        const size_t at = random_.below(out.size());
        const size_t n = 1 + random_.below(std::min<size_t>(out.size() - at, 64));
        const Bytes chunk(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        insert(out, position(out), chunk.data(), chunk.size());
        break;
      }
      case 6: {  // copy a range over another place
        if (out.size() < 2) break;
        const size_t from = random_.below(out.size());
        const size_t to = random_.below(out.size());
        // The length fits after both offsets, and memmove allows the ranges to overlap.
        const size_t n = 1 + random_.below(std::min(out.size() - from, out.size() - to));
        std::memmove(out.data() + to, out.data() + from, n);
        break;
      }
      case 7: {  // splice in a piece of another input
        // Any corpus input, possibly the parent itself.
        const Bytes& other = corpus[random_.below(corpus.size())];
        if (other.empty()) break;
        const size_t at = random_.below(other.size());
        const size_t n = 1 + random_.below(other.size() - at);
        // Half the time the tail is dropped first, and the piece then goes somewhere in the
        // shortened input.
        if (random_.below(2)) out.resize(position(out));  // or replace the tail
        insert(out, position(out), other.data() + at, n);
        break;
      }
      case 8:
      case 9: {  // a token of the dictionary, inserted or written over
        if (target_.dictionary.empty()) break;
        const std::string& token = target_.dictionary[random_.below(target_.dictionary.size())];
        const size_t at = position(out);
        // A token is written over existing bytes only when it fits entirely; otherwise it is
        // inserted.
        if (random_.below(2) && at + token.size() <= out.size()) {
          std::memcpy(out.data() + at, token.data(), token.size());
        } else {
          insert(out, at, reinterpret_cast<const uint8_t*>(token.data()), token.size());
        }
        break;
      }
      case 10: {  // an interesting integer, little-endian, 1 to 8 bytes
        const uint64_t value = kInterestingValues[random_.below(std::size(kInterestingValues))];
        // 1, 2, 4 or 8 bytes.
        const size_t width = size_t{1} << random_.below(4);
        const size_t at = position(out);
        uint8_t data[8];
        for (size_t i = 0; i < width; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
        if (at + width <= out.size()) {
          std::memcpy(out.data() + at, data, width);
        } else {
          insert(out, at, data, width);
        }
        break;
      }
      case 11: {  // an interesting integer as a ULEB128 varint (lengths, tags)
        uint64_t value = kInterestingValues[random_.below(std::size(kInterestingValues))];
        // Half the time a value below 300, which crosses the one-byte varint limit of 128.
        if (random_.below(2)) value = random_.below(300);
        uint8_t data[10];
        size_t n = 0;
        // Seven bits per byte, low first, with the top bit set when more follow: 300 gives 0xAC
        // 0x02; ~0ull needs all 10 bytes.
        do {
          data[n] = static_cast<uint8_t>(value & 0x7f);
          value >>= 7;
          if (value != 0) data[n] |= 0x80;
          ++n;
        } while (value != 0 && n < 10);
        const size_t at = position(out);
        // Half the time the varint replaces the byte at its position instead of only being
        // inserted.
        if (random_.below(2) && at < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
        insert(out, std::min(at, out.size()), data, n);
        break;
      }
      case 12:  // truncate
        // Keeps 0 to size minus 1 bytes, so at least one byte always goes.
        if (!out.empty()) out.resize(random_.below(out.size()));
        break;
    }
  }

  // References: a Mutator must not outlive the Target or the Random it was built with.
  const Target& target_;
  Random& random_;
};

// --- the command line -----------------------------------------------------

struct Options {
  uint64_t runs = 10000;
  std::optional<double> seconds;
  uint64_t seed = 1;
  // 20 seconds, in milliseconds.
  int64_t timeout_ms = 20000;
  std::vector<std::string> corpus_dirs;
  std::optional<std::string> save_corpus;
  std::vector<std::string> files;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "%s: %s\nusage: %s [--runs=N] [--seconds=S] [--seed=N] [--timeout=S] [--corpus=DIR]... "
               "[--save-corpus=DIR] [--crashes=DIR] [FILE...]\n",
               g_driver.c_str(), problem, g_driver.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value_of = [&](std::string_view name) -> std::optional<std::string> {
      // A plain prefix match, so the order of these tests decides which option claims an argument.
      if (!arg.starts_with(name)) return std::nullopt;
      return std::string(arg.substr(name.size()));
    };
    try {
      if (auto v = value_of("--runs=")) {
        options.runs = std::stoull(*v);
      } else if (auto v = value_of("--seconds=")) {
        options.seconds = std::stod(*v);
      } else if (auto v = value_of("--seed=")) {
        options.seed = std::stoull(*v);
      } else if (auto v = value_of("--timeout=")) {
        // Fractional seconds are allowed: --timeout=1.5 becomes 1500 ms.
        options.timeout_ms = static_cast<int64_t>(std::stod(*v) * 1000);
      } else if (auto v = value_of("--corpus=")) {
        options.corpus_dirs.push_back(*v);
      } else if (auto v = value_of("--save-corpus=")) {
        options.save_corpus = *v;
      } else if (auto v = value_of("--crashes=")) {
        g_crash_dir = *v;
      } else if (arg.starts_with("--")) {
        usage("unknown option");
      } else {
        options.files.emplace_back(arg);
      }
    } catch (const std::exception&) {
      usage("bad option value");
    }
  }
  return options;
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files of `dir` in name order, so that runs are reproducible.
std::vector<Bytes> read_folder(const std::string& dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  // The error_code overload makes a missing or unreadable folder yield no files instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  // Sorting the paths gives the same corpus order on every run.
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> out;
  for (const auto& path : paths) {
    if (auto bytes = read_file(path)) out.push_back(std::move(*bytes));
  }
  return out;
}

void save_to(const std::string& dir, const Bytes& input) {
  char name[32];
  // Named by hash, so saving the same input twice rewrites one file.
  std::snprintf(name, sizeof name, "%016" PRIx64, fnv1a(input));
  std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
}

}  // namespace

void fail(std::string_view what) {
  std::fprintf(stderr, "kelm-fuzz %s: check failed: %.*s\n", g_driver.c_str(), static_cast<int>(what.size()),
               what.data());
  // With handle_abort=1 the abort goes through ASan's handler, whose death callback saves the
  // input.
  std::abort();
}

}  // namespace kelm::fuzz

int main(int argc, char** argv) {
  using namespace kelm::fuzz;
  g_driver = std::filesystem::path(argv[0]).filename().string();
  const Options options = parse_options(argc, argv);
  // Registered before any input runs, so every run's death is covered.
  __sanitizer_set_death_callback(on_death);
  // Started in replay mode too, so replaying a hang also ends with a timeout.
  watch_for_hangs(options.timeout_ms);

  if (!options.files.empty()) {
    for (const auto& file : options.files) {
      auto input = read_file(file);
      // usage exits, so a file that cannot be read ends the replay.
      if (!input) usage("cannot read an input file");
      execute(*input);
      std::fprintf(stderr, "kelm-fuzz %s: %s ran without a finding\n", g_driver.c_str(), file.c_str());
    }
    return 0;
  }

  const Target setup = target();
  std::vector<Bytes> start = setup.seeds;
  for (const auto& dir : options.corpus_dirs) {
    for (auto& input : read_folder(dir)) start.push_back(std::move(input));
  }
  if (options.save_corpus) {
    std::filesystem::create_directories(*options.save_corpus);
    // The save folder is also read back, so an earlier session's corpus is resumed.
    for (auto& input : read_folder(*options.save_corpus)) start.push_back(std::move(input));
  }
  // An empty input keeps the start list from being empty.
  if (start.empty()) start.emplace_back();

  Reached reached;
  std::vector<Bytes> corpus;
  std::unordered_set<uint64_t> known;
  for (auto& input : start) {
    // Over-long inputs and exact repeats, by hash, are skipped before running.
    if (input.size() > setup.max_length || !known.insert(fnv1a(input)).second) continue;
    execute(input);
    reached.merge();
    corpus.push_back(std::move(input));  // every start input stays, new edges or not
  }

  // Mixing in the driver's name gives each driver a different sequence for the same --seed.
  Random random(options.seed * 0x2545F4914F6CDD1Dull + fnv1a(bytes_of(g_driver)));
  Mutator mutator(setup, random);
  const auto begin = std::chrono::steady_clock::now();
  auto last_report = begin;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(); };
  uint64_t runs = 0;
  for (; runs < options.runs; ++runs) {
    // The clock is read only every 64 runs.
    if (options.seconds && (runs & 63) == 0 && elapsed() >= *options.seconds) break;
    // Newer inputs are picked more often: they are the frontier.
    const size_t pick = random.below(2) ? corpus.size() - 1 - random.below(std::min<size_t>(corpus.size(), 64))
                                        : random.below(corpus.size());
    Bytes mutant = mutator.mutate(corpus[pick], corpus);
    execute(mutant);
    // merge runs first, so the mutant's coverage is recorded even when an identical input was
    // already kept.
    if (reached.merge() && known.insert(fnv1a(mutant)).second) {
      if (options.save_corpus) save_to(*options.save_corpus, mutant);
      corpus.push_back(std::move(mutant));
    }
    // A progress line at most every 30 seconds.
    if (std::chrono::steady_clock::now() - last_report > std::chrono::seconds(30)) {
      last_report = std::chrono::steady_clock::now();
      std::fprintf(stderr, "kelm-fuzz %s: %" PRIu64 " runs, %zu edges, corpus %zu\n", g_driver.c_str(), runs,
                   reached.edges(), corpus.size());
    }
  }
  // The closing summary; reaching it means no run ended the process.
  std::fprintf(stderr, "kelm-fuzz %s: %" PRIu64 " runs in %.1f s, %zu edges, corpus %zu, no finding\n",
               g_driver.c_str(), runs, elapsed(), reached.edges(), corpus.size());
  return 0;
}
