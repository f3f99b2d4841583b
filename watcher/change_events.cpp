#include "watcher/change_events.h"

#include "common/jsonl/escape.h"
#include "common/utf8/utf8.h"
#include "watcher/batch_update.h"

#include <charconv>
#include <utility>

namespace tovanik::watcher {
namespace {

constexpr size_t kMaxMessageUnits = 2048;

void add_pair(FolderSubscription& sub, std::set<uint64_t>& ids_with_changes, uint64_t id, const std::string& name) {
  if (sub.names) {
    if (!std::holds_alternative<NamedChanges>(sub.pending)) sub.pending = NamedChanges{};
    auto& named = std::get<NamedChanges>(sub.pending);
    if (named.seen.insert(name).second) named.names.push_back(name);
  } else if (!std::holds_alternative<AnyChange>(sub.pending)) {
    sub.pending = AnyChange{};
  }
  ids_with_changes.insert(id);
}

void add_pair(WatcherState& state, uint64_t id, const std::string& name) {
  auto it = state.subscriptions.find(id);
  if (it == state.subscriptions.end()) return;
  add_pair(it->second, state.ids_with_changes, id, name);
}

// True when common::path::clean would give `path` back unchanged: absolute, without empty or "." components
// and without a trailing slash. Paths from the system watcher are made that way, so the copy is spared.
// One pass over the bytes: the components of a changed path are short, and a search per separator costs
// more than the look at each byte.
bool is_clean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] != '/') continue;
    const char next = path[i + 1];
    if (next == '/') return false;
    if (next == '.' && (i + 2 == path.size() || path[i + 2] == '/')) return false;
  }
  return true;
}

// common::utf8::to_lossy, with names of ASCII bytes only (nearly all of them) copied as they are.
std::string lossy_name(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return common::utf8::to_lossy(bytes);
  }
  return std::string(bytes);
}

void append_id(std::string& out, uint64_t id) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id);
  out.append(buf, end);
}

}  // namespace

namespace {

// Folders up to this count are matched against a changed path by one byte comparison each; above it, the
// path's ancestors are looked up in the ordered map instead, so a host with many folders pays per depth.
constexpr size_t kFoldersScannedInTurn = 16;

// The component walk: the path itself, then each ancestor, looked up in the map.
void record_by_ancestors(WatcherState& state, std::string_view p) {
  // add_pair changes subscriptions only, so the folders' id sets can be walked as they are.
  if (auto it = state.folders.find(p); it != state.folders.end()) {
    const std::string name = lossy_name(common::path::file_name(p));
    for (uint64_t id : it->second.ids) add_pair(state, id, name);
  }
  std::string_view ancestor = p;
  std::optional<std::string_view> parent;
  bool direct = true;
  while ((parent = common::path::parent(ancestor))) {
    ancestor = *parent;
    if (auto it = state.folders.find(ancestor); it != state.folders.end() && !it->second.ids.empty()) {
      const size_t skip = ancestor == "/" ? 1 : ancestor.size() + 1;
      const std::string name = lossy_name(p.substr(skip));
      for (uint64_t id : it->second.ids) {
        auto sub = state.subscriptions.find(id);
        if (sub == state.subscriptions.end()) continue;
        if (direct || sub->second.recursive) add_pair(sub->second, state.ids_with_changes, id, name);
      }
    }
    direct = false;
  }
}

// The same matches by scanning the folders: both `p` and the folders are clean, so a folder is `p` or one
// of its ancestors exactly when its bytes are a prefix of `p` ending at a separator. A subscription has one
// folder, so the order in which folders are visited changes no subscription's names.
void record_by_scan(WatcherState& state, std::string_view p) {
  for (const auto& [folder, fw] : state.folders) {
    if (fw.ids.empty() || !p.starts_with(folder)) continue;
    if (p.size() == folder.size()) {
      const std::string name = lossy_name(common::path::file_name(p));
      for (uint64_t id : fw.ids) add_pair(state, id, name);
      continue;
    }
    if (folder != "/" && p[folder.size()] != '/') continue;  // "/w/srcx" is not below "/w/src"
    const std::string_view rest = p.substr(folder == "/" ? 1 : folder.size() + 1);
    const bool direct = rest.find('/') == std::string_view::npos;
    const std::string name = lossy_name(rest);
    for (uint64_t id : fw.ids) {
      auto sub = state.subscriptions.find(id);
      if (sub == state.subscriptions.end()) continue;
      if (direct || sub->second.recursive) add_pair(sub->second, state.ids_with_changes, id, name);
    }
  }
}

}  // namespace

void record_changes(WatcherState& state, std::string_view path) {
  std::string cleaned;
  std::string_view p = path;
  if (!is_clean(path)) p = cleaned = common::path::clean(path);
  if (state.folders.size() <= kFoldersScannedInTurn) record_by_scan(state, p);
  else record_by_ancestors(state, p);
}

std::optional<WatchEvent> take_change(WatcherState& state, uint64_t id) {
  auto it = state.subscriptions.find(id);
  if (it == state.subscriptions.end()) return std::nullopt;
  PendingChange old = std::exchange(it->second.pending, NoChange{});
  if (std::holds_alternative<AnyChange>(old)) return ChangeEvent{id, std::nullopt};
  if (auto* named = std::get_if<NamedChanges>(&old)) return ChangeEvent{id, std::move(named->names)};
  return std::nullopt;
}

std::vector<uint64_t> folder_ids(const WatcherState& state, std::string_view folder) {
  auto it = state.folders.find(folder);
  if (it == state.folders.end()) return {};
  return {it->second.ids.begin(), it->second.ids.end()};
}

ErrorEvent error_event(uint64_t id, std::optional<std::string> code, std::string_view message) {
  // Messages are valid UTF-8 here (made by lossy conversion); count UTF-16 units per character.
  size_t units = 0, i = 0;
  while (i < message.size()) {
    const auto lead = static_cast<unsigned char>(message[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const size_t cost = len == 4 ? 2 : 1;
    if (units + cost > kMaxMessageUnits) break;
    units += cost;
    i += len;
  }
  return ErrorEvent{id, std::move(code), std::string(message.substr(0, std::min(i, message.size())))};
}

void fail_subscription(WatcherState& state, uint64_t id, std::optional<std::string> code, std::string_view message) {
  auto it = state.subscriptions.find(id);
  if (it == state.subscriptions.end()) return;
  const std::string folder = std::move(it->second.folder);
  state.subscriptions.erase(it);
  detach_subscription(state, id, folder);
  state.events.push_back(error_event(id, std::move(code), message));
}

void append_event_line(std::string& out, const WatchEvent& event) {
  using common::jsonl::append_json_string;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, StartedEvent>) {
          out.append(R"({"type":"started","id":)");
          append_id(out, e.id);
        } else if constexpr (std::is_same_v<T, LostEvent>) {
          out.append(R"({"type":"lost","id":)");
          append_id(out, e.id);
        } else if constexpr (std::is_same_v<T, ChangeEvent>) {
          out.append(R"({"type":"change","id":)");
          append_id(out, e.id);
          if (e.names) {
            out.append(R"(,"names":[)");
            for (size_t i = 0; i < e.names->size(); ++i) {
              if (i > 0) out.push_back(',');
              append_json_string(out, (*e.names)[i]);
            }
            out.push_back(']');
          }
        } else {
          out.append(R"({"type":"error","id":)");
          append_id(out, e.id);
          if (e.code) {
            out.append(R"(,"code":)");
            append_json_string(out, *e.code);
          }
          out.append(R"(,"message":)");
          append_json_string(out, e.message);
        }
      },
      event);
  out.append("}\n");
}

}  // namespace tovanik::watcher
