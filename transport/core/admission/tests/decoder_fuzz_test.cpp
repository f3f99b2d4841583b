// Seeded random inputs for every decoder: arbitrary bytes, and valid messages with bytes flipped,
// cut or spliced. The decoders must return a value or a refusal, never crash or read out of bounds
// (this test runs under the address and undefined-behaviour sanitizers in CI). Deterministic: the
// seed is fixed, so a failure reproduces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "transport/core/admission/envelope.h"
#include "transport/core/admission/scan_code.h"
#include "transport/core/admission/side.h"
#include "transport/core/admission/signed_message.h"
#include "transport/core/admission/tests/test_keys.h"
#include "transport/core/admission/wire_presentation_check.h"

namespace tovanik::transport::admission {
namespace {

std::vector<Bytes> seeds() {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  Grant grant = testing::make_grant(testing::p256_generator(), 2);
  grant.machines[0].relay_urls.push_back("\xe2\x82\xac");
  return {
      wire::encode(1, wire::Cancel{2}),
      wire::encode(1, wire::Cancel{-5}),
      wire::encode(1, wire::Start{{1, 2}, -1}),
      wire::encode(1, wire::Mac{{3}, {4, 5}}),
      wire::encode(1, wire::Initiate{Bytes(40, 9)}),
      wire::encode_scan_code(2, key, Bytes{'a', 'b'}, 300000),
      wire::encode_signed({Bytes(20, 1), Bytes(64, 2)}),
      wire::encode_presentation(testing::make_offer(testing::p256_generator())).value(),
      wire::encode_presentation(grant).value(),
      testing::hex("0801 1001 5200 a301 0801 ab01 ac01 a401"),
  };
}

void feed(ByteView input, side::Side& side) {
  (void)wire::decode(input, 1);
  (void)wire::decode_scan_code(input);
  (void)wire::decode_signed(input);
  (void)wire::decode_wire_presentation(input);
  // The full presentation check also runs the key checks; keep it to inputs that get that far cheaply.
  (void)wire::checked_presentation(input);
  transcript::Parts parts;
  (void)side.peer(parts, input, input);
}

TEST(DecoderFuzz, ArbitraryAndMutatedInputs) {
  std::mt19937_64 rng(0x7a0b1c2d3e4f5061ull);
  auto side = side::Side::create(1, testing::make_offer(testing::p256_generator()), 0, 1).value();
  const auto base = seeds();
  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };

  for (int round = 0; round < 50000; ++round) {
    Bytes input;
    switch (rng() % 5) {
      case 0: {  // arbitrary bytes
        input.resize(rng() % 64);
        for (auto& b : input) b = byte();
        break;
      }
      case 1: {  // flip a few bytes of a valid message
        input = base[rng() % base.size()];
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && !input.empty(); ++k)
          input[rng() % input.size()] = byte();
        break;
      }
      case 2: {  // cut a valid message short
        input = base[rng() % base.size()];
        input.resize(rng() % (input.size() + 1));
        break;
      }
      case 3: {  // splice two messages and insert random bytes
        input = base[rng() % base.size()];
        const Bytes& other = base[rng() % base.size()];
        const std::size_t at = rng() % (other.size() + 1);
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(at), other.end());
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng() % (input.size() + 1)), byte());
        break;
      }
      default: {  // bytes drawn from the tokens the codec cares about
        static constexpr std::uint8_t kTokens[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0a,
                                                   0x0b, 0x0c, 0x10, 0x12, 0x1a, 0x52, 0x7f, 0x80, 0xff};
        input.resize(rng() % 48);
        for (auto& b : input) b = kTokens[rng() % std::size(kTokens)];
        break;
      }
    }
    feed(input, side);
  }
}

TEST(DecoderFuzz, PathologicalShapes) {
  auto side = side::Side::create(1, testing::make_offer(testing::p256_generator()), 0, 1).value();
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(100000, 0xa3));  // open groups without end
  inputs.push_back(Bytes(100000, 0x80));  // one endless varint
  Bytes nested;                            // length-delimited fields nested 200 deep, claiming too much
  for (int i = 0; i < 200; ++i) nested.insert(nested.end(), {0x0a, 0x7f});
  inputs.push_back(nested);
  inputs.push_back(testing::hex("0a ffffffff0f"));          // length 2^32 - 1
  inputs.push_back(testing::hex("0a ffffffffffffffffff01"));  // length 2^64 - 1
  for (const auto& input : inputs) feed(input, side);
}

}  // namespace
}  // namespace tovanik::transport::admission
