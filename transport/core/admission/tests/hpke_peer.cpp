// A test peer that exposes the scan-code channel's first move to another HPKE implementation over
// stdio, for the end-to-end test that checks the one-way part against an independent library.
//
//   hpke_peer seal RECIPIENT_KEY_HEX RENDEZVOUS_HEX
//     prints the scanning side's first message (hex) sealed to that key.
//   hpke_peer show RENDEZVOUS_HEX
//     prints the showing side's public key (hex), reads one first message (hex) from stdin and
//     prints "accepted" or "refused KIND".
#include <iostream>
#include <optional>
#include <string>

#include "common/hex/hex.h"
#include "transport/core/admission/scan_channel.h"

namespace admission = tovanik::transport::admission;

namespace {

std::optional<admission::Bytes> unhex(const std::string& text) {
  return common::hex::decode(text);
}

std::string hex(admission::ByteView bytes) { return common::hex::encode(bytes); }

int usage() {
  std::cerr << "usage: hpke_peer seal KEY_HEX RENDEZVOUS_HEX | hpke_peer show RENDEZVOUS_HEX\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace admission::scan;
  if (argc == 4 && std::string(argv[1]) == "seal") {
    const auto key = unhex(argv[2]);
    const auto rendezvous = unhex(argv[3]);
    if (!key || key->size() != 32 || !rendezvous) return usage();
    admission::transcript::ChannelKey recipient{};
    std::copy(key->begin(), key->end(), recipient.begin());
    const auto sent = ScannerChannel::send(recipient, aad(*rendezvous, kTagInitiate));
    if (!sent) {
      std::cout << "unusable\n";
      return 1;
    }
    std::cout << hex(sent->first_message) << "\n";
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "show") {
    const auto rendezvous = unhex(argv[2]);
    if (!rendezvous) return usage();
    const ShowerChannel waiting = ShowerChannel::open();
    std::cout << hex(waiting.public_key()) << std::endl;
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    const auto message = unhex(line);
    if (!message) return usage();
    const auto answered = waiting.answer(*message, aad(*rendezvous, kTagInitiate), aad(*rendezvous, kTagResponse));
    if (answered)
      std::cout << "accepted\n";
    else
      std::cout << "refused " << admission::text_of(answered.error()) << "\n";
    return 0;
  }
  return usage();
}
