/*
 * Writes values in Python's marshal version 4 byte form into one list whose length is patched in
 * at the end. Each public value call appends its encoding to out_ and bumps count_. end_list hands
 * the finished bytes back and resets the writer. Record field names are stored in marshal's
 * reference table; names_ and name_order_ track their indices so a repeated name becomes a
 * back-reference. mark and rewind undo a partly written value, names included.
 */
#include "kelm/python/marshal_form.h"

#include <bit>
#include <limits>
#include <type_traits>
#include <variant>

#include "kelm/base/utf8.h"

namespace kelm::python {
namespace {

// The type codes of marshal's format (Python/marshal.c).
constexpr char kNone = 'N';
constexpr char kFalse = 'F';
constexpr char kTrue = 'T';
constexpr char kInt = 'i';
constexpr char kLong = 'l';
constexpr char kFloat = 'g';
constexpr char kBytes = 's';
constexpr char kList = '[';
constexpr char kTuple = '(';
constexpr char kSmallTuple = ')';
constexpr char kDict = '{';
constexpr char kDictEnd = '0';
constexpr char kUnicode = 'u';
constexpr char kAscii = 'a';
constexpr char kShortAscii = 'z';
constexpr char kShortAsciiInterned = 'Z';
constexpr char kReference = 'r';
// Added to a code: the object joins the table that kReference indexes.
constexpr char kFlagReference = static_cast<char>(0x80);

// Any byte of 0x80 or above ends ASCII, so valid UTF-8 passes only when it has no non-ASCII code
// point; the empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Clears the writer, so an unfinished list is dropped. It then writes the list code and a zero
// length placeholder, whose offset length_at_ keeps for end_list to overwrite.
void MarshalWriter::begin_list() {
  out_.clear();
  names_.clear();
  name_order_.clear();
  count_ = 0;
  byte(kList);
  length_at_ = out_.size();
  int32(0);
}

std::string MarshalWriter::end_list() {
  const auto length = static_cast<uint32_t>(count_);
  // Overwrites the four placeholder bytes little-endian: with three values count_ is 3 and the
  // bytes become 03 00 00 00.
  for (std::size_t i = 0; i < 4; ++i) out_[length_at_ + i] = static_cast<char>(length >> (8 * i));
  // Clearing after the move leaves out_ empty whatever state the moved-from string is in, so the
  // writer is reset even before the next begin_list.
  std::string done = std::move(out_);
  out_.clear();
  names_.clear();
  name_order_.clear();
  count_ = 0;
  return done;
}

void MarshalWriter::add() { ++count_; }

// Writes two's complement, little-endian: -2 becomes FE FF FF FF.
void MarshalWriter::int32(int32_t number) {
  const auto bits = static_cast<uint32_t>(number);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(bits >> (8 * i)));
}

void MarshalWriter::uint64(uint64_t magnitude, bool negative) {
  // A negative magnitude of up to 2^31 still fits kInt because int32 reaches -2^31, while a
  // positive one only fits up to 2^31 - 1.
  if (magnitude <= (negative ? uint64_t{1} << 31 : uint64_t{std::numeric_limits<int32_t>::max()})) {
    byte(kInt);
    // The value is negated as int64 before narrowing, so a magnitude of 2^31 becomes -2147483648
    // without overflowing int32.
    int32(negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude));
    return;
  }
  // 15-bit digits, least significant first, as many as the number needs.
  uint16_t digits[5];
  int32_t count = 0;
  for (uint64_t rest = magnitude; rest != 0; rest >>= 15) digits[count++] = static_cast<uint16_t>(rest & 0x7fff);
  byte(kLong);
  // The sign is carried by the digit count: a count of -3 is read as a negative number with three
  // digits.
  int32(negative ? -count : count);
  for (int32_t i = 0; i < count; ++i) {
    out_.push_back(static_cast<char>(digits[i] & 0xff));
    out_.push_back(static_cast<char>(digits[i] >> 8));
  }
}

void MarshalWriter::integer(int64_t number) {
  // Subtracting from zero in uint64 gives the magnitude of INT64_MIN (2^63), which negating the
  // int64 itself would overflow.
  uint64(number < 0 ? uint64_t{0} - static_cast<uint64_t>(number) : static_cast<uint64_t>(number), number < 0);
}

void MarshalWriter::real(double number) {
  byte(kFloat);
  const auto bits = std::bit_cast<uint64_t>(number);  // IEEE 754, written little-endian
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(bits >> (8 * i)));
}

void MarshalWriter::none() { byte(kNone); }

void MarshalWriter::str(std::string_view text) {
  const bool ascii = is_ascii(text);
  // Only ASCII text under 256 bytes gets the one-byte length form. Other ASCII text is written as
  // kAscii, and non-ASCII text as kUnicode with its UTF-8 bytes, both with an int32 length.
  if (ascii && text.size() < 256) {
    byte(kShortAscii);
    out_.push_back(static_cast<char>(text.size()));
  } else {
    byte(ascii ? kAscii : kUnicode);
    int32(static_cast<int32_t>(text.size()));
  }
  out_.append(text);
}

// The first use of a name writes it with the reference flag, which gives it the next index in
// marshal's reference table. Later uses write kReference with that index. Only names carry the
// flag here, so index n is the n-th new name, as name_order_ records.
void MarshalWriter::field_name(const std::string& name) {
  if (auto known = names_.find(name); known != names_.end()) {
    byte(kReference);
    int32(known->second);
    return;
  }
  const auto number = static_cast<int32_t>(name_order_.size());
  auto [entry, inserted] = names_.emplace(name, number);
  // The pointer targets the key inside the unordered_map node, whose address survives rehashing,
  // so rewind can erase by it.
  name_order_.push_back(&entry->first);
  if (is_ascii(name) && name.size() < 256) {
    out_.push_back(static_cast<char>(kShortAsciiInterned | kFlagReference));
    out_.push_back(static_cast<char>(name.size()));
  } else {
    out_.push_back(static_cast<char>(kUnicode | kFlagReference));
    int32(static_cast<int32_t>(name.size()));
  }
  out_.append(name);
}

// Names added after the mark are erased because a later value could otherwise refer back to a name
// whose flagged definition the resize cut off.
void MarshalWriter::rewind(Mark mark) {
  out_.resize(mark.size);
  while (name_order_.size() > mark.names) {
    names_.erase(*name_order_.back());
    name_order_.pop_back();
  }
  count_ = mark.count;
}

// Gives false on text that is not valid UTF-8 or on nesting beyond kMaxDepth, leaving behind what
// it had already written; value rewinds that.
bool MarshalWriter::tree(const base::Render& tree, std::size_t depth) {
  // The top is depth 1 and each item or entry adds 1, so 100 levels are written and a 101st fails.
  if (depth > kMaxDepth) return false;
  return std::visit(
      [&](const auto& node) -> bool {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, std::monostate>) {
          none();
        } else if constexpr (std::is_same_v<Node, bool>) {
          byte(node ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<Node, int64_t>) {
          integer(node);
        } else if constexpr (std::is_same_v<Node, uint64_t>) {
          uint64(node, false);
        } else if constexpr (std::is_same_v<Node, double>) {
          real(node);
        } else if constexpr (std::is_same_v<Node, std::string>) {
          if (!base::is_valid_utf8(node)) return false;
          str(node);
        } else if constexpr (std::is_same_v<Node, base::RenderBytes>) {
          byte(kBytes);
          int32(static_cast<int32_t>(node.bytes.size()));
          out_.append(reinterpret_cast<const char*>(node.bytes.data()), node.bytes.size());
        } else if constexpr (std::is_same_v<Node, base::RenderList> || std::is_same_v<Node, base::RenderTuple>) {
          // Tuples under 256 items take the one-byte count form; lists always take an int32 count.
          if (std::is_same_v<Node, base::RenderTuple> && node.items.size() < 256) {
            byte(kSmallTuple);
            out_.push_back(static_cast<char>(node.items.size()));
          } else {
            byte(std::is_same_v<Node, base::RenderList> ? kList : kTuple);
            int32(static_cast<int32_t>(node.items.size()));
          }
          for (const base::Render& item : node.items) {
            if (!this->tree(item, depth + 1)) return false;
          }
        } else if constexpr (std::is_same_v<Node, base::RenderMap>) {
          // Dict entries are written as key then value with no count, closed by kDictEnd. Map keys
          // are written as str or int.
          byte(kDict);
          for (const auto& [key, item] : node.entries) {
            const bool written = std::visit(
                [&](const auto& k) -> bool {
                  using Key = std::decay_t<decltype(k)>;
                  if constexpr (std::is_same_v<Key, std::string>) {
                    if (!base::is_valid_utf8(k)) return false;
                    str(k);
                  } else if constexpr (std::is_same_v<Key, int64_t>) {
                    integer(k);
                  } else {
                    uint64(k, false);
                  }
                  return true;
                },
                key);
            if (!written || !this->tree(item, depth + 1)) return false;
          }
          byte(kDictEnd);
        } else {
          static_assert(std::is_same_v<Node, base::RenderRecord>);
          byte(kDict);
          // Names go through field_name, so records repeated in a list share one back-referenced
          // string per name.
          for (const auto& [name, item] : node.fields) {
            if (!base::is_valid_utf8(name)) return false;
            field_name(name);
            if (!this->tree(item, depth + 1)) return false;
          }
          byte(kDictEnd);
        }
        return true;
      },
      tree.value);
}

bool MarshalWriter::value(const base::Render& tree) {
  // The mark lets a failed tree be undone completely, names included, so the list stays readable
  // and count_ is unchanged.
  const Mark before = mark();
  if (!this->tree(tree, 1)) {
    rewind(before);
    return false;
  }
  add();
  return true;
}

void MarshalWriter::value(bool truth) {
  byte(truth ? kTrue : kFalse);
  add();
}

void MarshalWriter::value(int64_t number) {
  integer(number);
  add();
}

void MarshalWriter::value(uint64_t number) {
  uint64(number, false);
  add();
}

void MarshalWriter::value(double number) {
  real(number);
  add();
}

bool MarshalWriter::value(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  str(text);
  add();
  return true;
}

// Nothing checks the range; the number goes out as kInt just as given.
void MarshalWriter::small(int32_t number) {
  byte(kInt);
  int32(number);
  add();
}

}  // namespace kelm::python
