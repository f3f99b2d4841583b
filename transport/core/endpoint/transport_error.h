// The one error of the transport endpoint. Eight kinds; the display text (`message()`) is what the
// host shows, so the texts are fixed. A TransportError owns its strings and nothing else.
#pragma once

#include <string>
#include <utility>

namespace tovanik::transport::endpoint {

class TransportError {
 public:
  enum class Kind { SecretKey, RelayUrl, Host, ForwardTarget, AlreadyForwards, Bind, Loopback, Closed };

  static TransportError secret_key() { return TransportError(Kind::SecretKey); }
  static TransportError relay_url(std::string text, std::string reason) {
    return TransportError(Kind::RelayUrl, std::move(text), std::move(reason));
  }
  static TransportError host(std::string reason) { return TransportError(Kind::Host, {}, std::move(reason)); }
  static TransportError forward_target(std::string text, std::string reason) {
    return TransportError(Kind::ForwardTarget, std::move(text), std::move(reason));
  }
  static TransportError already_forwards() { return TransportError(Kind::AlreadyForwards); }
  static TransportError bind(std::string reason) { return TransportError(Kind::Bind, {}, std::move(reason)); }
  static TransportError loopback(std::string reason) { return TransportError(Kind::Loopback, {}, std::move(reason)); }
  static TransportError closed() { return TransportError(Kind::Closed); }

  Kind kind() const { return kind_; }
  std::string message() const;

  bool operator==(const TransportError&) const = default;

 private:
  explicit TransportError(Kind kind, std::string text = {}, std::string reason = {})
      : kind_(kind), text_(std::move(text)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string text_;
  std::string reason_;
};

}  // namespace tovanik::transport::endpoint
