// Debug text and render tree of described records, enumerations and values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/base/debug_text.h"
#include "kelm/base/render.h"

namespace kelm::base {
namespace {

// Pair is described as a record whose display name differs from the C++ type name; debug_text
// prints that name, then each field as name: value in declaration order.
struct Pair {
  uint64_t expected_epoch = 0;
  uint64_t actual_epoch = 0;
  static constexpr auto describe() {
    return record("WrongEpoch", field("expected_epoch", &Pair::expected_epoch),
                  field("actual_epoch", &Pair::actual_epoch));
  }
};

// Unit, Ended and Generic are the three variant shapes an enumeration alternative can take: no
// payload, a positional payload and named fields.
struct Unit {
  static constexpr auto describe() { return variant_unit("InvalidAddress"); }
};
struct Ended {
  uint64_t epoch = 0;
  static constexpr auto describe() { return variant_tuple("EpochEnded", field(&Ended::epoch)); }
};
struct Generic {
  std::string error;
  static constexpr auto describe() { return variant_record("GenericAuthorityError", field("error", &Generic::error)); }
};
// Because Sample is described as an enumeration, debug_text and render show only the active
// alternative under its variant name, never "Sample" itself.
struct Sample {
  std::variant<Unit, Ended, Generic> value;
  static constexpr auto describe() { return enumeration("Sample", &Sample::value); }
};

TEST(DebugText, RecordShapes) {
  EXPECT_EQ(debug_text(Pair{4, 5}), "WrongEpoch { expected_epoch: 4, actual_epoch: 5 }");
  EXPECT_EQ(debug_text(Sample{Unit{}}), "InvalidAddress");
  EXPECT_EQ(debug_text(Sample{Ended{7}}), "EpochEnded(7)");
  EXPECT_EQ(debug_text(Sample{Generic{""}}), "GenericAuthorityError { error: \"\" }");
  // Optionals print as None or Some(value) and lists in brackets. A std::map prints in its own key
  // order, so "a" precedes "b" although "b" was given first. Strings inside containers are quoted.
  EXPECT_EQ(debug_text(std::optional<uint64_t>{}), "None");
  EXPECT_EQ(debug_text(std::optional<uint64_t>{3}), "Some(3)");
  EXPECT_EQ(debug_text(std::vector<uint32_t>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<bool>{true, false}), "[true, false]");
  EXPECT_EQ(debug_text(std::map<std::string, int64_t>{{"b", -2}, {"a", 1}}), "{\"a\": 1, \"b\": -2}");
  EXPECT_EQ(debug_text(std::map<uint64_t, bool>{}), "{}");
  EXPECT_EQ(debug_text(std::pair<uint8_t, std::string>{1, "x"}), "(1, \"x\")");
  EXPECT_EQ(debug_text(std::tuple<uint8_t, uint8_t, uint8_t>{1, 2, 3}), "(1, 2, 3)");
}

TEST(DebugText, TextEscapes) {
  struct Case {
    std::string text, debug;
  };
  const Case cases[] = {
      {"Invalid path", "\"Invalid path\""},
      {"a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
      {"\r\t", "\"\\r\\t\""},
      {std::string("\0", 1), "\"\\0\""},
      {"it's", "\"it's\""},                       // single quote stays
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},         // printable non-ASCII unchanged
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},          // other controls
      {"\xc2\xa0", "\"\\u{a0}\""},                // no-break space
      {"\xc2\xad", "\"\\u{ad}\""},                // soft hyphen (format)
      {"e\xcc\x81", "\"e\\u{301}\""},             // combining acute accent
      {"\xe2\x80\x8b", "\"\\u{200b}\""},          // zero width space
      {"\xe2\x80\xa8", "\"\\u{2028}\""},          // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji printed as is
      {"\xff", "\"\\u{fffd}\""},                  // invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.text), c.debug) << c.debug;
}

TEST(DebugText, Floats) {
  struct Case {
    float value;
    const char* text;
  };
  // Floats print in shortest round-trip form, and whole values keep ".0". Small and large
  // magnitudes switch to exponent form: 0.0001 stays decimal but 0.00001 becomes 1e-5, and
  // 123456.0 stays decimal but 1e16 does not. NaN and infinity get names, and the sign of -0.0 is
  // kept.
  const Case cases[] = {
      {1.0f, "1.0"},       {0.1f, "0.1"},          {-0.0f, "-0.0"},       {0.0f, "0.0"},
      {1.5e-7f, "1.5e-7"}, {1e16f, "1e16"},        {123456.0f, "123456.0"}, {0.00001f, "1e-5"},
      {0.0001f, "0.0001"}, {0.00005f, "5e-5"}, {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.text) << c.text;
}

TEST(Render, RecordsEnumsAndMaps) {
  EXPECT_EQ(render(Pair{4, 5}),
            (Render{RenderRecord{"WrongEpoch", {{"expected_epoch", {uint64_t{4}}}, {"actual_epoch", {uint64_t{5}}}}}}));
  // A unit variant renders as plain text. A tuple variant renders as a one-entry map from the
  // variant name to its single value. A record variant renders as a one-entry map whose value is a
  // record with the same name.
  EXPECT_EQ(render(Sample{Unit{}}), Render::text("InvalidAddress"));
  EXPECT_EQ(render(Sample{Ended{7}}), (Render{RenderMap{{{std::string("EpochEnded"), Render{uint64_t{7}}}}}}));
  EXPECT_EQ(render(Sample{Generic{"x"}}),
            (Render{RenderMap{{{std::string("GenericAuthorityError"),
                                Render{RenderRecord{"GenericAuthorityError", {{"error", Render::text("x")}}}}}}}}));
  // Integer keys stay integers, in key order.
  EXPECT_EQ(render(std::map<uint64_t, bool>{{2, true}, {1, false}}),
            (Render{RenderMap{{{uint64_t{1}, Render{false}}, {uint64_t{2}, Render{true}}}}}));
  // An empty optional renders as null.
  EXPECT_EQ(render(std::optional<int32_t>{}), Render::null());
  // Pairs and tuples stay tuples, apart from lists.
  EXPECT_EQ(render(std::pair<uint64_t, std::string>{1, "a"}),
            (Render{RenderTuple{{Render{uint64_t{1}}, Render::text("a")}}}));
  // A one-element tuple inside a vector still renders as a tuple, so tuples and lists stay
  // distinguishable.
  EXPECT_EQ(render(std::vector<std::tuple<bool>>{{true}}), (Render{RenderList{{Render{RenderTuple{{Render{true}}}}}}}));
}

}  // namespace
}  // namespace kelm::base
