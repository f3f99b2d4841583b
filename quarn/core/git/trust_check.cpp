// Whether git would trust a repository found without libgit2 (which applies the same rule itself when
// it opens one): owned by the user, or declared safe by "safe.directory".
#include <git2.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "common/utf8/utf8.h"
#include "platform/fs/fs.h"
#include "platform/process/this_process.h"
#include "platform/user/home.h"
#include "quarn/core/git/git_dirs.h"
#include "quarn/core/git/libgit2_init.h"

namespace quarn_search::git_dirs {

namespace fs = std::filesystem;
using common::utf8::ascii_iequals;
using platform::fs::FileSystem;

// Takes the user id once, while the two functions read the environment and the working directory
// afresh at each call. The files member is not set here; is_safe_directory resolves it through
// or_system.
TrustEnvironment TrustEnvironment::from_process() {
  TrustEnvironment env;
  env.euid = platform::process::effective_user_id();
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.current_dir = []() -> std::optional<Path> {
    std::error_code ec;
    // With the error code form, a working directory that is gone yields nothing rather than an
    // exception.
    Path p = fs::current_path(ec);
    if (ec) return std::nullopt;
    return p;
  };
  return env;
}

// Reads one single-quoted word from the front of rest and moves rest past it; on failure rest
// stays as it was. A quote cannot stand inside the quotes, so it is written by closing, escaping
// and reopening: 'it'\''s' gives it's.
std::optional<std::string> sq_dequote_step(std::string_view& rest) {
  std::string_view t = rest;
  if (t.empty() || t.front() != '\'') return std::nullopt;
  t.remove_prefix(1);
  std::string out;
  while (true) {
    size_t q = t.find('\'');
    if (q == std::string_view::npos) return std::nullopt;
    out.append(t.substr(0, q));
    t.remove_prefix(q + 1);
    if (t.size() >= 3 && t[0] == '\\' && (t[1] == '\'' || t[1] == '!') && t[2] == '\'') {
      out.push_back(t[1]);
      t.remove_prefix(3);
      continue;
    }
    rest = t;
    return out;
  }
}

namespace {

std::optional<uint32_t> parse_sudo_uid(const std::string& s) {
  std::string_view v(s);
  if (!common::utf8::is_valid(v)) return std::nullopt;
  // from_chars takes no plus sign, so one is removed here. Trailing text and numbers above
  // 4294967295 are refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint32_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

bool git_bool_true(const std::string& s) {
  if (ascii_iequals(s, "true") || ascii_iequals(s, "yes") || ascii_iequals(s, "on")) return true;
  long long n = 0;
  // A number counts as true when it is the whole text and not zero: "1" and "-1" do, while "0",
  // "1x" and the empty string do not.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty() && n != 0;
}

// Adds the values in file order, which is_safe_directory depends on. A file that cannot be
// examined or opened adds nothing.
void append_config_file(FileSystem& files, const Path& file, std::vector<std::string>& entries) {
  platform::fs::FileStat st;
  if (files.stat(platform::fs::kWorkingDirectory, file.c_str(), true, platform::fs::stat_field::kType, st) != 0) return;
  ensure_libgit2();
  git_config* cfg = nullptr;
  if (git_config_open_ondisk(&cfg, file.c_str()) != 0) return;
  git_config_iterator* it = nullptr;
  if (git_config_multivar_iterator_new(&it, cfg, "safe.directory", nullptr) == 0) {
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, it) == 0) {
      // Entries from an iterator belong to it.
      if (entry->value && common::utf8::is_valid(entry->value)) entries.emplace_back(entry->value);
    }
    git_config_iterator_free(it);
  }
  git_config_free(cfg);
}

// Accepts both 'key'='value' and 'key=value', separated by blanks. Quoting that cannot be read
// ends the scan, and the pairs before it stay in entries.
void append_parameter_pairs(std::string_view params, std::vector<std::string>& entries) {
  while (true) {
    while (!params.empty() && (params.front() == ' ' || params.front() == '\t')) params.remove_prefix(1);
    if (params.empty()) return;
    auto key = sq_dequote_step(params);
    if (!key) return;
    std::optional<std::string> value;
    if (!params.empty() && params.front() == '=') {
      params.remove_prefix(1);
      value = sq_dequote_step(params);
      if (!value) return;
    } else if (auto eq = key->find('='); eq != std::string::npos) {
      // The value is copied out before resize cuts it off the key.
      value = key->substr(eq + 1);
      key->resize(eq);
    }
    if (value && ascii_iequals(*key, "safe.directory") && common::utf8::is_valid(*value)) entries.push_back(*value);
  }
}

std::optional<Path> user_home(const std::string& user) {
  if (auto home = platform::user::home_of_user(user)) return Path(std::move(*home));
  return std::nullopt;
}

std::optional<Path> canonical_entry(FileSystem& files, const Path& p) {
  if (auto c = files.canonical(p.c_str())) return Path(std::move(*c));
  Path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto parent = files.canonical(p.parent_path().c_str());
  if (!parent) return std::nullopt;
  return Path(std::move(*parent)) / name;
}

// The entry as an absolute path, or nothing when the entry is to be skipped.
std::optional<Path> expand_entry(const std::string& v, const TrustEnvironment& env) {
  std::string path;
  if (v == "~" || v.starts_with("~/")) {
    auto home = env.getenv("HOME");
    if (!home) return std::nullopt;
    // With HOME=/home/u, "~/src" becomes /home/u/src and "~" becomes /home/u.
    path = *home + v.substr(1);
  } else if (v.starts_with("~")) {
    size_t slash = v.find('/');
    if (slash == std::string::npos) return std::nullopt;
    // In "~user/src" the slash is at 5, so the name is the 4 characters after the tilde.
    auto home = user_home(v.substr(1, slash - 1));
    if (!home) return std::nullopt;
    path = home->native() + v.substr(slash);
  } else if (v.starts_with("%(prefix)/")) {
    // The marker is 10 characters long, so "%(prefix)//opt" leaves /opt, while "%(prefix)/opt"
    // leaves a relative path and is skipped.
    std::string rest = v.substr(10);
    if (!rest.starts_with("/")) return std::nullopt;
    path = rest;
  } else if (v == ".") {
    auto cwd = env.current_dir ? env.current_dir() : std::nullopt;
    if (!cwd) return std::nullopt;
    path = cwd->native();
  } else {
    path = v;
  }
  if (!path.starts_with("/")) return std::nullopt;
  return canonical_entry(platform::fs::or_system(env.files), Path(path));
}

}  // namespace

bool is_safe_directory(const Path& work_tree, const std::optional<Path>& dot_git_file, const Path& git_dir,
                       const TrustEnvironment& env) {
  FileSystem& files = platform::fs::or_system(env.files);
  const uid_t uid = env.euid;
  std::optional<uint32_t> sudo_uid;
  if (uid == 0) {
    // SUDO_UID is consulted just for root, so that a repository of the user who ran sudo counts as
    // owned.
    if (auto s = env.getenv("SUDO_UID")) sudo_uid = parse_sudo_uid(*s);
  }
  auto owned = [&](const Path& p) {
    platform::fs::FileStat st;
    // A path that cannot be examined counts as not owned.
    if (files.stat(platform::fs::kWorkingDirectory, p.c_str(), false, platform::fs::stat_field::kUid, st) != 0) return false;
    if (st.uid == uid) return true;
    return uid == 0 && (st.uid == 0 || (sudo_uid && st.uid == *sudo_uid));
  };
  bool file_ok = !dot_git_file || owned(*dot_git_file);
  if (file_ok && owned(work_tree) && owned(git_dir)) return true;

  std::vector<std::string> entries;
  auto nosystem = env.getenv("GIT_CONFIG_NOSYSTEM");
  if (!(nosystem && git_bool_true(*nosystem))) {
    // A file named by the environment replaces the system one rather than adding to it.
    if (auto sys = env.getenv("GIT_CONFIG_SYSTEM")) {
      append_config_file(files, *sys, entries);
    } else {
      ensure_libgit2();
      git_buf buf = GIT_BUF_INIT;
      if (git_config_find_system(&buf) == 0) append_config_file(files, Path(std::string(buf.ptr, buf.size)), entries);
      git_buf_dispose(&buf);
    }
  }
  if (auto global = env.getenv("GIT_CONFIG_GLOBAL")) {
    append_config_file(files, *global, entries);
  } else {
    auto home = env.getenv("HOME");
    auto xdg = env.getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset. The .gitconfig file is read after this one, so its
    // entries have the later say.
    if (xdg && !xdg->empty()) {
      append_config_file(files, Path(*xdg) / "git" / "config", entries);
    } else if (home) {
      append_config_file(files, Path(*home) / ".config" / "git" / "config", entries);
    }
    if (home) append_config_file(files, Path(*home) / ".gitconfig", entries);
  }
  if (auto params = env.getenv("GIT_CONFIG_PARAMETERS")) append_parameter_pairs(*params, entries);
  if (auto count_text = env.getenv("GIT_CONFIG_COUNT")) {
    unsigned long count = 0;
    auto [ptr, ec] = std::from_chars(count_text->data(), count_text->data() + count_text->size(), count);
    // A count with trailing text or out of range is ignored as a whole.
    if (ec == std::errc() && ptr == count_text->data() + count_text->size()) {
      for (unsigned long i = 0; i < count; ++i) {
        auto key = env.getenv(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str());
        auto value = env.getenv(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str());
        if (key && value && ascii_iequals(*key, "safe.directory") && common::utf8::is_valid(*value)) {
          entries.push_back(*value);
        }
      }
    }
  }

  // Entries are made canonical too, so a link in either path does not spoil the comparison.
  auto repo = files.canonical(work_tree.c_str());
  if (!repo) return false;
  const std::string& repo_text = *repo;
  bool safe = false;
  for (const auto& v : entries) {
    // An empty value withdraws the ones before it: after "*", "" and /srv/a, just /srv/a is left
    // to match.
    if (v.empty()) {
      safe = false;
      continue;
    }
    if (v == "*") {
      safe = true;
      continue;
    }
    auto entry = expand_entry(v, env);
    if (!entry) continue;
    const std::string& e = entry->native();
    if (e.size() >= 2 && e.ends_with("/*")) {
      if (repo_text.starts_with(std::string_view(e).substr(0, e.size() - 1))) safe = true;
    } else if (repo_text == e) {
      safe = true;
    }
  }
  return safe;
}

}  // namespace quarn_search::git_dirs
