// PresentationError: why an encoded presentation failed its decoding or one of its checks. The kind
// names the failed check; `message` is the check's text, which a side's own failing presentation
// carries into AdmissionError::InvalidPresentation (and so to the host). Plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tovanik::transport::admission::wire {

struct PresentationError {
  enum class Kind : std::uint8_t {
    Decode,        // the bytes are not a well-formed message (the decoder's own text)
    TooLarge,      // over the presentation size limit
    NoKind,        // neither an offer nor a grant
    MissingKeys,   // an offer or machine without its keys
    TransportKey,  // a transport key of the wrong length or off the Ed25519 curve
    LongTermKey,   // a long-term key that is not an uncompressed P-256 point
    Text,          // a name or relay URL over the text limit
    MachineCount,  // a grant naming no machine or too many
    RelayCount,    // a machine naming too many relays
  };
  Kind kind = Kind::Decode;
  std::string message;

  bool operator==(const PresentationError&) const = default;
};

inline std::unexpected<PresentationError> presentation_failure(PresentationError::Kind kind, std::string message) {
  return std::unexpected(PresentationError{kind, std::move(message)});
}

}  // namespace tovanik::transport::admission::wire
