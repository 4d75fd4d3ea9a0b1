// A deterministic corpus of URL inputs shared by the differential and the
// robustness tests: hand-written tricky inputs plus generated combinations of
// schemes, slashes, credentials, host forms, ports, paths, queries and
// fragments, and relative references against several bases.
#pragma once

#include <string>
#include <vector>

namespace kelm::url::testing {

struct CorpusEntry {
  std::string input;  // UTF-8, possibly invalid
  std::string base;   // empty: parsed without a base
};

// Base URLs used for relative references; all of them parse.
const std::vector<std::string>& corpus_bases();

std::vector<CorpusEntry> url_corpus();

}  // namespace kelm::url::testing
