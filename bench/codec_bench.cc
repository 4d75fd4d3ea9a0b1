// Throughput of the data model's hot paths: the transaction digest (streamed
// into Blake2b), encoding and decoding a signed transaction, signing, and
// parsing a manifest URL. Run: build/bench/kelm_bench
#include <benchmark/benchmark.h>

#include "kelm/types/signed_transaction.h"
#include "kelm/url/url.h"
#include "types/kind_samples.h"

namespace kelm::types {
namespace {

// Builds version-1 transaction data from the sixth sample kind (index 5) with `gas_coins` copies
// of the same coin as payment, so a benchmark's argument compares 1 gas coin with 64.
TransactionData sample_data(size_t gas_coins) {
  std::vector<ObjectRef> gas(gas_coins, samples::kCoin);
  return TransactionData(TransactionDataV1{samples::one_of_each_kind().at(5), samples::kAddress, std::move(gas)});
}

// A fixed seed gives the same key, and so the same signatures, on every run.
KelmKeyPair sample_key() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  return KelmKeyPair(seed);
}

void BM_TransactionDigest(benchmark::State& state) {
  const auto data = sample_data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(data.digest());
}
BENCHMARK(BM_TransactionDigest)->Arg(1)->Arg(64);

void BM_SignTransaction(benchmark::State& state) {
  const auto data = sample_data(1);
  const auto key = sample_key();
  for (auto _ : state) {
    // The intent message is built inside the loop, so building it is part of each timed signing.
    const IntentMessage<TransactionData> message{Intent::transaction(), data};
    benchmark::DoNotOptimize(Signature::new_secure(message, key));
  }
}
BENCHMARK(BM_SignTransaction);

void BM_SignedTransactionRoundTrip(benchmark::State& state) {
  const auto data = sample_data(static_cast<size_t>(state.range(0)));
  const IntentMessage<TransactionData> message{Intent::transaction(), data};
  // The signed transaction is built once, outside the loop, so only encoding and decoding are
  // timed.
  const auto signed_tx =
      SignedTransaction::from_data(data, std::vector<Signature>{Signature::new_secure(message, sample_key())});
  for (auto _ : state) {
    // Each iteration encodes and then decodes the bytes it just produced, so the time is that of a
    // full round trip.
    auto bytes = bcs::to_bcs_bytes(signed_tx);
    benchmark::DoNotOptimize(bcs::from_bcs_bytes<SignedTransaction>(*bytes));
  }
}
BENCHMARK(BM_SignedTransactionRoundTrip)->Arg(1)->Arg(64);

void BM_ParseManifestUrl(benchmark::State& state) {
  for (auto _ : state) {
    // The URL has mixed case, an explicit port, dot segments, a query and a fragment, so each
    // parse does more than read a bare path.
    benchmark::DoNotOptimize(url::parse("HTTPS://Models.Example.COM:443/a/./b/../weights.bin?rev=3#part"));
  }
}
BENCHMARK(BM_ParseManifestUrl);

}  // namespace
}  // namespace kelm::types
