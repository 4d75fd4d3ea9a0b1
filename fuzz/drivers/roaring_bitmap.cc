// The roaring bitmap of a checkpoint's signers, in its portable serialized
// form: what deserializes serializes back to exactly the input, since equal
// sets hold equal containers.
#include "fuzz/engine/engine.h"
#include "kelm/types/roaring_bitmap.h"

using namespace kelm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bitmap = types::RoaringBitmap::deserialize(std::span(data, size));
  if (!bitmap) return 0;
  const auto serialized = bitmap->serialize();
  fuzz::check(std::equal(serialized.begin(), serialized.end(), data, data + size), "serialization round trip");
  const auto values = bitmap->values();
  fuzz::check(values.size() == bitmap->cardinality(), "cardinality counts the values");
  fuzz::check(types::RoaringBitmap::from_values(values) == *bitmap, "the values make the same bitmap");
  return 0;
}

fuzz::Target kelm::fuzz::target() {
  Target target;
  const std::vector<std::vector<uint32_t>> sets = {
      {}, {0}, {0, 1, 2, 70000}, {65535, 65536, 131071, 4294967295u}};
  for (const auto& values : sets) target.seeds.push_back(types::RoaringBitmap::from_values(values).serialize());
  std::vector<uint32_t> dense;  // a bitset container
  for (uint32_t v = 0; v < 5000; ++v) dense.push_back(v * 3);
  target.seeds.push_back(types::RoaringBitmap::from_values(dense).serialize());
  target.max_length = 20000;
  return target;
}
