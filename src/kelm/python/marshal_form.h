// Values in the byte form of Python's `marshal` module (version 4), written
// without the interpreter: how results reach PyPy, whose `marshal.loads`
// then makes every object of a tree in its own heap (bridge.h, step 5).
//
//   MarshalWriter out;
//   out.begin_list();                    // a list whose length is known at the end
//   out.value(base::Render{...});        // false: not written (see below)
//   out.value(2.5);
//   std::string bytes = out.end_list();  // marshal.loads(bytes) == [..., 2.5]
//
// What each value becomes, as rendering.h's stage 1 makes it: null None,
// booleans bool, signed and unsigned 64-bit numbers int, double float
// (NaN and the infinities as they are), text str, bytes bytes, lists list,
// tuples tuple, maps and records dict (records' fields in declaration order,
// maps' entries in their order, a later equal key replacing the value of an
// earlier one, as dict does). Record field names are written once and
// referred back to after that, so a list of records decodes to one str
// object per name.
//
// `value` writes nothing and gives false for a value that the interpreter
// would refuse to make or that marshal cannot read back: a text that is not
// well-formed UTF-8 (marshal would let a surrogate through where the C API
// raises), or a tree nested deeper than kMaxDepth (marshal's own limit is
// near). The caller then makes that value through the C API, which raises
// as it always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelm/base/render.h"

namespace kelm::python {

class MarshalWriter {
 public:
  // The deepest nesting `value` writes: the top counts as 1.
  static constexpr std::size_t kMaxDepth = 100;

  // Starts the one list that holds the values written until end_list.
  void begin_list();
  // The bytes of everything written, the list's length filled in; the
  // writer is empty again afterwards.
  std::string end_list();
  // The number of values written into the list so far.
  std::size_t count() const { return count_; }

  // A point to go back to: `rewind` forgets what was written after it.
  struct Mark {
    std::size_t size;
    std::size_t names;
    std::size_t count;
  };
  Mark mark() const { return {out_.size(), name_order_.size(), count_}; }
  void rewind(Mark mark);

  // Each writes one value into the list (see the file comment).
  bool value(const base::Render& tree);
  void value(std::monostate) {
    none();
    add();
  }
  void value(bool truth);
  void value(int64_t number);
  void value(uint64_t number);
  void value(double number);
  bool value(std::string_view text);
  // A number the caller knows fits, written as one value.
  void small(int32_t number);

 private:
  void none();
  void add();  // counts a value of the list
  void byte(char code) { out_.push_back(code); }
  void int32(int32_t number);
  void uint64(uint64_t magnitude, bool negative);
  void integer(int64_t number);
  void real(double number);
  void str(std::string_view text);
  void field_name(const std::string& name);
  bool tree(const base::Render& tree, std::size_t depth);

  std::string out_;
  std::size_t count_ = 0;
  std::size_t length_at_ = 0;  // where the list's length goes
  // The field names written so far, by their back-reference numbers.
  std::unordered_map<std::string, int32_t> names_;
  std::vector<const std::string*> name_order_;
};

}  // namespace kelm::python
