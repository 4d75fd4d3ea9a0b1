// SLIP-10 Ed25519 derivation: the published test vector 1, and random seeds
// and paths against Python's hmac.
#include <gtest/gtest.h>

#include <random>

#include "kelm/base/hex.h"
#include "kelm/keys/slip10.h"
#include "support/python_oracle.h"

namespace kelm::keys {
namespace {

// Every path is derived from the same 16-byte seed, and the empty path gives the master node
// itself.
TEST(Slip10, PublishedVector1) {
  struct Case {
    std::vector<uint32_t> path;
    const char* chain_code;
    const char* secret_key;
  };
  const Case cases[] = {
      {{}, "90046a93de5380a72b5e45010748567d5ea02bbf6522f979e05c0d8d8ca9fffb",
       "2b4be7f19ee27bbf30c667b642d5f4aa69fd169872f8fc3059c08ebae2eb19e7"},
      {{0}, "8b59aa11380b624e81507a27fedda59fea6d0b779a778918a2fd3590e16e9c69",
       "68e0fe46dfb67e368c75379acec591dad19df3cde26e63b93a8e704f1dade7a3"},
      {{0, 1}, "a320425f77d1b5c2505a6b1b27382b37368ee640e3557c315416801243552f14",
       "b1d0bad404bf35da785a64ca1ac54b2617211d2777696fbffaf208f746ae84f2"},
      {{0, 1, 2}, "2e69929e00b5ab250f49c3fb1c12f252de4fed2c1db88387094a0f8c4c9ccd6c",
       "92a5b23c0b8a99e37d07df3fb9966917f5d06e02ddbd909c7e184371463e9fc9"},
      {{0, 1, 2, 2}, "8f6d87f93d750e0efccda017d662a1b31a266e4a6f5993b15f5c1f07f74dd5cc",
       "30d1dc7e5fc04c31219ab25a27ae00b50f6fd66622f6e9c913253d6511d1e662"},
      {{0, 1, 2, 2, 1000000000}, "68789923a0cac2cd5a29172a475fe9e0fb14cd6adb5ad98a3fa70333e7afa230",
       "8f94d394a8e8fd6b1bc2f3f49f5c47e385281d5c17e65324b0f62483e37e8793"},
  };
  const auto seed = *base::from_hex("000102030405060708090a0b0c0d0e0f");
  for (const auto& c : cases) {
    // derive_ed25519 returns a node whose chain_code and secret_key are each compared as 64 hex
    // digits, that is, 32 bytes.
    const auto node = derive_ed25519(seed, c.path);
    EXPECT_EQ(base::to_hex(node.chain_code.view()), c.chain_code);
    EXPECT_EQ(base::to_hex(node.secret_key.view()), c.secret_key);
    // The hardened bit may be given or not: Ed25519 has only hardened children.
    std::vector<uint32_t> hardened = c.path;
    // OR-ing kHardenedBit into every index must give the same secret key as the plain indices.
    // This shows the derivation sets the hardened bit itself and treats an index that already has
    // it the same way.
    for (auto& index : hardened) index |= kHardenedBit;
    EXPECT_EQ(base::to_hex(derive_ed25519(seed, hardened).secret_key.view()), c.secret_key);
  }
}

// The oracle builds the master value as HMAC-SHA512 with the key "ed25519 seed" over the seed.
// Each step then HMACs 0x00, the left 32 bytes and the big-endian index with the hardened bit set,
// keyed by the right 32 bytes. It prints the left half, the secret key, before the right half, the
// chain code.
TEST(Slip10, RandomSeedsAndPathsAgreeWithPythonHmac) {
  const std::string program =
      "import sys, hmac, hashlib\n"
      "for line in sys.stdin:\n"
      "    seed, *path = line.split()\n"
      "    i = hmac.new(b'ed25519 seed', bytes.fromhex(seed), hashlib.sha512).digest()\n"
      "    for index in path:\n"
      "        data = b'\\x00' + i[:32] + (int(index) | 0x80000000).to_bytes(4, 'big')\n"
      "        i = hmac.new(i[32:], data, hashlib.sha512).digest()\n"
      "    print(i[:32].hex(), i[32:].hex())\n";
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (size_t seed_length : {16, 32, 64, 64, 64}) {
    std::vector<uint8_t> seed(seed_length);
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    // rng() % 6 gives paths of 0 to 5 indices, so the master node is also checked against Python.
    std::vector<uint32_t> path(rng() % 6);
    std::string line = base::to_hex(seed);
    for (auto& index : path) {
      // Masking to 31 bits keeps the written indices unhardened, so agreement shows derive_ed25519
      // adds the hardened bit just as the script's OR with 0x80000000 does.
      index = static_cast<uint32_t>(rng()) & 0x7FFFFFFF;
      line += " " + std::to_string(index);
    }
    lines.push_back(line);
    const auto node = derive_ed25519(seed, path);
    // Secret key first, then chain code, matching the order of the script's print.
    ours.push_back(base::to_hex(node.secret_key.view()) + " " + base::to_hex(node.chain_code.view()));
  }
  EXPECT_EQ(kelm::testing::run_python(program, lines), ours);
}

}  // namespace
}  // namespace kelm::keys
