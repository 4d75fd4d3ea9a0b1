// The BIP-39 English word list: 2048 lowercase ASCII words in ascending
// order, so a word's index can be found by binary search. The definition is
// generated from the packaged list at configure time (see CMakeLists.txt).
#pragma once

#include <array>
#include <string_view>

namespace kelm::keys {

extern const std::array<std::string_view, 2048> kEnglishWords;

}  // namespace kelm::keys
