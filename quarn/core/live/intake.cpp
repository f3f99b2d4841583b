/*
 * Sorts raw watcher events into the typed changes a reconcile works on. A path is skipped or
 * becomes a full rescan, a git change or rescan, or a named path; a rename is added beside its two
 * paths. Named paths wait until the picker has told which directories the index holds, and are
 * then dropped as ignored or turned into subtree walks, ignore-file changes or path changes. The
 * order of the events is kept throughout, and the ignore rules are checked with no picker lock
 * held.
 */
#include "quarn/core/live/intake.h"

#include <optional>
#include <unordered_set>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/log/logger.h"
#include "quarn/core/picker/shared_picker.h"

namespace quarn_search::live {

namespace {

constexpr std::string_view kTarget = "quarn_search::watch::intake";
namespace cp = common::path;
using quarn_debouncer::AccessKind;
using quarn_debouncer::AccessMode;
using quarn_debouncer::CreateKind;
using quarn_debouncer::Event;
using quarn_debouncer::KindTag;
using quarn_debouncer::MetadataKind;
using quarn_debouncer::ModifyKind;
using quarn_debouncer::RemoveKind;
using quarn_debouncer::RenameMode;

// Reads, opens and closes after reading or executing leave the content as it was. A close after
// writing, or one of unspecified mode, passes.
bool skipped_access(const quarn_debouncer::EventKind& k) {
  if (k.tag != KindTag::Access) return false;
  if (k.access == AccessKind::Read || k.access == AccessKind::Open) return true;
  return k.access == AccessKind::Close && (k.access_mode == AccessMode::Execute || k.access_mode == AccessMode::Read);
}

// Compares whole components, so `.github` does not match `.git`.
bool has_component(std::string_view path, std::string_view name) {
  cp::Components it(path);
  while (auto c = it.next())
    if (c->kind == cp::Kind::Normal && c->text == name) return true;
  return false;
}

void warn_lost(std::string_view path, std::string_view reason) {
  QLOG_WARN(kTarget, "Recrawling after lost events", {{"path", path}, {"reason", reason}});
}

// A path held back until pass 3. A set `reason` marks lost events and leads to a subtree walk;
// `kind` is then not looked at.
struct Named {
  std::string path;
  std::optional<std::string> reason;
  quarn_debouncer::EventKind kind;
};

}  // namespace

// Whether a change may concern everything below the path and not just one file. Creations and
// removals count unless they are known to be of a file, since the path may be a directory.
// Permission and ownership changes count because they can open or close a whole folder; a data
// change does not.
bool is_structural(const quarn_debouncer::EventKind& k) {
  switch (k.tag) {
    case KindTag::Create:
      return k.create != CreateKind::File;
    case KindTag::Remove:
      return k.remove != RemoveKind::File;
    case KindTag::Modify:
      if (k.modify == ModifyKind::Name) return true;
      if (k.modify == ModifyKind::Metadata) {
        return k.metadata == MetadataKind::Any || k.metadata == MetadataKind::Permissions ||
               k.metadata == MetadataKind::Ownership || k.metadata == MetadataKind::Other;
      }
      return false;
    default:
      return false;
  }
}

namespace intake {

walk::IgnoreCheckContext Context::ignore_context() const {
  walk::IgnoreCheckContext c;
  c.base = base;
  c.rules = rules;
  c.disable_git = disable_git;
  if (repository.record && repository.ops) {
    c.repository = repository.ops;
    c.repository_work_tree = repository.record->work_tree;
    // With an alias, the recorded work tree is its first path, the spelling in which events
    // arrive.
    c.repository_work_tree_recorded =
        repository.record->base_alias ? repository.record->base_alias->first : repository.record->work_tree;
  }
  return c;
}

namespace {
// The path with the received spelling of the base replaced by its canonical one.
std::string canonical_spelling(const RepositoryRecord& record, const std::string& path) {
  if (!record.base_alias) return path;
  if (auto rest = cp::relative_to(path, record.base_alias->first.native())) {
    return rest->empty() ? record.base_alias->second.native() : (record.base_alias->second / *rest).native();
  }
  return path;
}
}  // namespace

bool Context::is_git_path(const std::string& path) const {
  // A path outside the base cannot name an indexed file, so it is handled as a git path.
  if (!cp::starts_with(path, base)) return true;
  if (has_component(path, ".git")) return true;
  if (repository.record) {
    // Catches a git directory inside the base that is not named `.git`.
    return cp::starts_with(canonical_spelling(*repository.record, path), repository.record->git_dir.native());
  }
  return false;
}

bool Context::is_object_path(const std::string& path) const {
  // Only an "objects" directory right below a git directory is an object store; a tree file or folder
  // named "objects" elsewhere is an ordinary path.
  if (repository.record) {
    if (auto rest = cp::relative_to(canonical_spelling(*repository.record, path), repository.record->git_dir.native())) {
      cp::Components it(*rest);
      if (auto first = it.next(); first && first->text == "objects") return true;
    }
  }
  cp::Components it(path);
  // True while the component just read was `.git`: `/b/.git/objects/ab` matches at `objects`,
  // `/b/.git/modules/m/objects` does not.
  bool after_git = false;
  while (auto c = it.next()) {
    if (after_git && c->text == "objects") return true;
    after_git = c->kind == cp::Kind::Normal && c->text == ".git";
  }
  return false;
}

std::vector<Change> classify_events(const std::shared_ptr<SharedPickerInner>& shared,
                                    std::vector<quarn_debouncer::StampedEvent> events, WriterRepository repository) {
  Context ctx;
  {
    auto guard = shared->picker.read();
    // Without a picker the batch is dropped. The settings are copied out so that the lock is gone
    // before the events are handled.
    if (!guard) return {};
    ctx.base = guard->base_path();
    ctx.rules = guard->sync().ignore_rules;
    ctx.disable_git = guard->ignore_options().disable_git;
    ctx.disable_ignore_files = guard->ignore_options().disable_ignore_files;
  }
  ctx.repository = repository;
  const SharedFilePicker picker(shared);

  // Pass 1: finished changes and named paths, in event order.
  std::vector<std::variant<Change, Named>> items;
  for (auto& stamped : events) {
    Event& e = stamped.event;
    if (skipped_access(e.kind)) continue;
    if (e.attrs.need_rescan) {
      const std::string reason =
          e.attrs.info ? *e.attrs.info : (e.paths.empty() ? "queue overflow" : "coalesced (must scan subdirs)");
      // Lost events without a path could have happened anywhere, so the whole base is rescanned.
      if (e.paths.empty()) {
        warn_lost(ctx.base, reason);
        items.emplace_back(Change(change::FullRescan{}));
      }
      for (auto& p : e.paths) {
        // The lost path is the base or a directory above it, so its subtree includes the whole
        // base.
        if (cp::starts_with(ctx.base, p)) {
          warn_lost(p, reason);
          items.emplace_back(Change(change::FullRescan{}));
        } else if (ctx.is_git_path(p)) {
          warn_lost(p, reason);
          items.emplace_back(Change(change::GitRescan{p}));
        } else {
          items.emplace_back(Named{p, reason, quarn_debouncer::EventKind::other()});
        }
      }
      continue;
    }
    if (e.kind.is_name(RenameMode::Both) && e.paths.size() == 2 && !ctx.is_git_path(e.paths[0]) &&
        !ctx.is_git_path(e.paths[1])) {
      // Added ahead of the two paths, which the loop below still adds as named paths of their own.
      items.emplace_back(Change(change::Rename{e.paths[0], e.paths[1]}));
    }
    const bool structural = is_structural(e.kind);
    for (auto& p : e.paths) {
      if (cp::equal(p, ctx.base) && structural) items.emplace_back(Change(change::FullRescan{}));
      // Other events of the base itself, and those of directories above it, are dropped.
      if (cp::starts_with(ctx.base, p)) continue;
      if (ctx.is_git_path(p)) {
        if (ctx.is_object_path(p)) continue;
        // An event with several paths is split, so that each git change carries one path with the
        // original kind and attributes.
        Event one{e.kind, {p}, e.attrs};
        items.emplace_back(Change(change::Git{std::move(one)}));
        continue;
      }
      if (!e.kind.is_remove() || e.kind.remove != RemoveKind::File) picker.forget_git_dirs_under(p);
      items.emplace_back(Named{p, std::nullopt, e.kind});
    }
  }

  // Pass 2: the directories of the named paths that the index holds live (their parents are not ignored).
  std::unordered_set<std::string> known_dirs;
  {
    auto guard = shared->picker.read();
    if (guard) {
      for (const auto& item : items) {
        const auto* n = std::get_if<Named>(&item);
        if (!n) continue;
        // Pass 3 asks about the parent and, for lost events, about the path itself, so just these
        // are looked up. If the picker is gone the set stays empty and the ignore rules decide
        // alone.
        if (auto parent = cp::parent(n->path); parent && guard->has_dir(*parent)) known_dirs.emplace(*parent);
        if (n->reason && guard->has_dir(n->path)) known_dirs.insert(n->path);
      }
    }
  }

  // Pass 3: named paths become changes.
  const walk::IgnoreCheckContext ignore = ctx.ignore_context();
  // Remembers the last answer only, which serves runs of events in one directory: they all ask
  // about the same parent.
  std::optional<std::pair<std::string, bool>> memo;
  auto ignored = [&](std::string_view path) {
    if (memo && memo->first == path) return memo->second;
    const bool answer = known_dirs.count(std::string(path)) ? false : walk::is_path_ignored(ignore, std::string(path));
    memo.emplace(std::string(path), answer);
    return answer;
  };
  std::vector<Change> out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (auto* c = std::get_if<Change>(&item)) {
      out.push_back(std::move(*c));
      continue;
    }
    Named& n = std::get<Named>(item);
    // An ordinary path is dropped for an ignored parent only; its own ignore state is not tested
    // here. With `build` ignored, `build/x` ends here.
    if (auto parent = cp::parent(n.path); parent && ignored(*parent)) continue;
    if (n.reason) {
      if (ignored(n.path)) continue;
      warn_lost(n.path, *n.reason);
      out.emplace_back(change::WalkSubtree{std::move(n.path)});
      continue;
    }
    const std::string_view name = cp::file_name(n.path);
    const bool utf8 = common::utf8::is_valid(name);
    // With git disabled a `.gitignore` is an ordinary path, and so is `.ignore` when ignore files
    // are turned off.
    if (utf8 && ((name == ".gitignore" && !ctx.disable_git) || (name == ".ignore" && !ctx.disable_ignore_files))) {
      out.emplace_back(change::IgnoreFile{std::move(n.path)});
    } else {
      out.emplace_back(change::Path{std::move(n.path), is_structural(n.kind)});
    }
  }
  return out;
}

}  // namespace intake

}  // namespace quarn_search::live
