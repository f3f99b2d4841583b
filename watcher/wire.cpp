#include "watcher/wire.h"

#include <nlohmann/json.hpp>

#include <array>

namespace tovanik::watcher {
namespace {

constexpr size_t kMaxDepth = 127;

// One scalar value as seen at the top level of the request, kept until the op is known.
struct Seen {
  enum class Type { none, unsigned_number, string, boolean, other };
  Type type = Type::none;
  uint64_t number = 0;
  std::string text;
  bool flag = false;
  int count = 0;

  static Seen of(Type type) {
    Seen s;
    s.type = type;
    return s;
  }
};

// SAX handler that records the members (object form) or elements (array form) of the top-level value and
// refuses anything that no request line may hold. Values nested below the top level are only counted.
class RequestSax {
 public:
  using json = nlohmann::json;

  enum class Member { op, id, directory, recursive, names, unknown };
  std::array<Seen, 5> members;  // object form, by Member
  std::vector<Seen> elements;   // array form
  bool is_object = false;
  bool is_array = false;

  bool null() { return scalar(Seen::of(Seen::Type::other)); }
  bool boolean(bool v) {
    Seen s = Seen::of(Seen::Type::boolean);
    s.flag = v;
    return scalar(std::move(s));
  }
  bool number_integer(json::number_integer_t) { return scalar(Seen::of(Seen::Type::other)); }
  bool number_unsigned(json::number_unsigned_t v) {
    Seen s = Seen::of(Seen::Type::unsigned_number);
    s.number = v;
    return scalar(std::move(s));
  }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Seen::of(Seen::Type::other)); }
  bool string(std::string& v) {
    Seen s = Seen::of(Seen::Type::string);
    s.text = std::move(v);
    return scalar(std::move(s));
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(false); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (depth_ != 1) return true;
    if (k == "op") current_ = Member::op;
    else if (k == "id") current_ = Member::id;
    else if (k == "directory") current_ = Member::directory;
    else if (k == "recursive") current_ = Member::recursive;
    else if (k == "names") current_ = Member::names;
    else current_ = Member::unknown;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool open(bool object) {
    if (depth_ == 0) {
      is_object = object;
      is_array = !object;
    } else if (depth_ == 1) {
      record(Seen::of(Seen::Type::other));  // a container where a request field stands
    }
    if (++depth_ > kMaxDepth) return false;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(Seen s) {
    if (depth_ == 0) return false;  // the top level must be an object or an array
    if (depth_ == 1) record(std::move(s));
    return true;
  }
  void record(Seen s) {
    if (is_array) {
      elements.push_back(std::move(s));
      return;
    }
    if (current_ == Member::unknown) return;
    Seen& slot = members[static_cast<size_t>(current_)];
    const int count = slot.count + 1;
    slot = std::move(s);
    slot.count = count;
  }

  size_t depth_ = 0;
  Member current_ = Member::unknown;
};

std::optional<Wire> build(const Seen& op, const Seen* id, const Seen* directory, const Seen* recursive,
                          const Seen* names) {
  if (op.type != Seen::Type::string) return std::nullopt;
  const bool watch = op.text == "watch";
  if (!watch && op.text != "close") return std::nullopt;
  if (id == nullptr || id->type != Seen::Type::unsigned_number || id->number == 0) return std::nullopt;
  if (!watch) return CloseRequest{id->number};
  if (directory == nullptr || directory->type != Seen::Type::string || directory->text.empty()) return std::nullopt;
  if (recursive == nullptr || recursive->type != Seen::Type::boolean) return std::nullopt;
  if (names == nullptr || names->type != Seen::Type::boolean) return std::nullopt;
  return WatchRequest{id->number, directory->text, recursive->flag, names->flag};
}

}  // namespace

std::optional<Wire> decode_request(std::string_view line) {
  // The JSON reader would skip a byte order mark; a request line must not start with one.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  RequestSax sax;
  if (!nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  if (sax.is_array) {
    const auto& e = sax.elements;
    if (e.empty() || e[0].type != Seen::Type::string) return std::nullopt;
    if (e[0].text == "watch" && e.size() == 5) return build(e[0], &e[1], &e[2], &e[3], &e[4]);
    if (e[0].text == "close" && e.size() == 2) return build(e[0], &e[1], nullptr, nullptr, nullptr);
    return std::nullopt;
  }
  using M = RequestSax::Member;
  const auto& m = sax.members;
  const Seen& op = m[static_cast<size_t>(M::op)];
  if (op.count != 1 || op.type != Seen::Type::string) return std::nullopt;
  const auto once = [&](M which) -> const Seen* {
    const Seen& s = m[static_cast<size_t>(which)];
    return s.count == 1 ? &s : nullptr;
  };
  if (op.text == "close") return build(op, once(M::id), nullptr, nullptr, nullptr);
  return build(op, once(M::id), once(M::directory), once(M::recursive), once(M::names));
}

}  // namespace tovanik::watcher
