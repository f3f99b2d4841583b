// The middle steps of a reconcile pass: the records of what may have changed (read lock), and their
// preparation without locks (stat, binary sniff, content).
#include <algorithm>
#include <chrono>

#include "common/path/path.h"
#include "common/utf8/utf8.h"
#include "quarn/core/language/suffix_table.h"
#include "quarn/core/live/reconcile_steps.h"
#include "quarn/core/walk/file_access.h"
#include "quarn/core/walk/stamps.h"

namespace quarn_search::live::reconcile {

namespace {

namespace cp = common::path;
using platform::fs::FileSystem;

namespace field = platform::fs::stat_field;
// The type is needed for the regular-file test in prepare, the others for fill_from_stat.
constexpr unsigned kPrepareStatFields = field::kType | field::kSize | field::kMtime | field::kCtime | field::kInode;

// Size, times and tokens of a stat, with the racy rule against `now_ns`.
void fill_from_stat(FileItem& item, const platform::fs::FileStat& st, std::int64_t now_ns) {
  item.size = st.size;
  const std::int64_t mtime = st.mtime.ns();
  // A time at or before the epoch is stored as zero, since a negative value would turn into a huge
  // unsigned one.
  if (mtime > 0) {
    item.modified = static_cast<std::uint64_t>(mtime / 1'000'000'000);
    item.modified_nanos = static_cast<std::uint32_t>(mtime % 1'000'000'000);
  } else {
    item.modified = 0;
    item.modified_nanos = 0;
  }
  // A file written again shortly after its stat may keep the same mtime. Zero nanoseconds may mean
  // a clock of whole seconds, hence the wider margin: mtime 10.0 s seen at 11.5 s is racy (12.0 >
  // 11.5), while mtime 10.2 s seen at 10.3 s is not (10.25 < 10.3).
  const std::int64_t margin = item.modified_nanos == 0 ? 2'000'000'000LL : 50'000'000LL;
  // The marker replaces the real nanoseconds, so collect_records must not compare this field for
  // such an entry.
  if (mtime + margin > now_ns) item.modified_nanos = kRacyNanos;
  const FileStamps stamps = file_stamps(true, st.inode, true, st.ctime.ns());
  item.inode_stamp = stamps.inode_stamp;
  item.ctime_stamp = stamps.ctime_stamp;
}

// File times are wall-clock times, so a steady clock could not be compared with them.
std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An indexed path always yields Update, with exists = false when it is gone or not a regular file.
// A path that is not indexed and fails the stat keeps the default kind Skip.
Prepared prepare(FileSystem& files, const Record& r, const std::string& base,
                 std::array<char, kSniffBufferSize>& buffer) {
  Prepared p;
  platform::fs::FileStat st;
  // Read before the stat, so any delay between the two makes a file more likely to count as racy,
  // not less.
  const std::int64_t now = wall_now_ns();
  const bool ok = files.stat(platform::fs::kWorkingDirectory, r.path.c_str(), true, kPrepareStatFields, st) == 0 && st.is_regular();
  if (r.found) {
    p.kind = Prepared::Kind::Update;
    p.exists = ok;
    if (!ok) return p;
    fill_from_stat(p.item, st, now);
    if (!r.binary && p.item.size != 0 && sniff_binary(r.path, buffer, &files)) {
      p.item.flags.fetch_or(file_flags::kBinary, std::memory_order_relaxed);
    }
    // Content is read only for entries that the overlay covers by position and that stay within
    // the size limit.
    if (r.content_indexed && p.item.size <= kMaxOverlayFileBytes && !p.item.is_binary()) {
      p.content = fs_util::read_file(r.path, &files);
    }
    return p;
  }
  if (!ok) return p;
  p.kind = Prepared::Kind::New;
  p.exists = true;
  fill_from_stat(p.item, st, now);
  // The result is used unchecked, so the record's path must lie under the base.
  p.rel = *cp::relative_to(r.path, base);
  const std::string_view name = cp::file_name(p.rel);
  p.item.path.len = static_cast<std::uint16_t>(std::min(p.rel.size(), kMaxPathBytes));
  // For src/a.cpp, 9 bytes with a 5-byte name, the name starts at 4.
  p.item.path.name_start = static_cast<std::uint16_t>(p.rel.size() - name.size());
  // The name is tried first, so the content is sniffed only when the name does not settle it. A
  // name that is not valid UTF-8 is passed as empty.
  bool binary = file_picker::is_binary_file_name(common::utf8::is_valid(name) ? name : std::string_view(), r.path, &files);
  if (!binary && p.item.size != 0) binary = sniff_binary(r.path, buffer, &files);
  const auto lang = static_cast<std::uint8_t>(language_from_suffix(name));
  p.item.flags.store(static_cast<std::uint8_t>((binary ? file_flags::kBinary : 0) | (lang << file_flags::kLanguageShift)),
                     std::memory_order_relaxed);
  return p;
}

}  // namespace

std::optional<Records> collect_records(const std::shared_ptr<SharedPickerInner>& shared, const Snapshot& snap,
                                       const PendingChangeSet& set, const Plan& plan) {
  std::vector<Record> records;
  std::size_t budget = 0;
  std::size_t scanned_files = 0;
  {
    auto guard = shared->picker.read();
    if (!guard) return std::nullopt;
    const IndexSnapshot& s = guard->sync();
    scanned_files = s.sorted_file_count;
    const ContentOverlay* overlay = s.overlay.get();
    auto record_for = [&](const std::string& path, const FileItem* walked_item, bool named) -> std::optional<Record> {
      Record r;
      r.path = path;
      auto pos = s.find_file_by_path(path, snap.base);
      const FileItem* entry = pos && *pos < s.files->len() ? &s.files->get(*pos) : nullptr;
      // A deleted entry still counts as found but is not expected to be live. A file that comes
      // back is thus prepared as an Update and takes nothing from the budget for new files.
      const bool live = entry && !entry->is_deleted();
      if (live) {
        r.expect = true;
        r.size = entry->size;
        r.modified = entry->modified;
        r.modified_nanos = entry->modified_nanos;
        r.change_token = entry->ctime_stamp;
        r.inode_token = entry->inode_stamp;
      }
      if (entry) {
        r.found = true;
        r.binary = entry->is_binary();
        r.content_indexed = overlay && *pos < scanned_files && *pos < overlay->base_file_count();
      }
      r.changed = true;
      // Only paths met by a walk alone can be skipped as unchanged; a path named by an event is
      // recorded even when its identity matches.
      if (walked_item && !named && live) {
        if (entry->modified_nanos != kRacyNanos) {
          if (same_identity(*entry, *walked_item)) return std::nullopt;
        } else {
          // A racy entry has lost its nanoseconds, so the other four fields are compared. It is
          // recorded even when they agree, with changed = false, because equal stamps do not prove
          // equal content.
          r.changed = entry->size != walked_item->size || entry->modified != walked_item->modified ||
                      entry->ctime_stamp != walked_item->ctime_stamp || entry->inode_stamp != walked_item->inode_stamp;
        }
      }
      return r;
    };
    for (const auto& w : plan.dir_walks) {
      for (const auto& f : w.files) {
        const std::string path = join(snap.base, f.rel_path);
        const bool named = set.named.count(path) > 0 || set.changed.count(path) > 0;
        if (auto r = record_for(path, &f.item, named)) records.push_back(std::move(*r));
      }
    }
    for (const auto& c : plan.checks) {
      if (c.kind != Check::Kind::File) continue;
      if (auto r = record_for(c.path, nullptr, true)) records.push_back(std::move(*r));
    }
    const std::size_t appended = s.files->len() - scanned_files;
    // The comparison keeps the unsigned subtraction from wrapping once the limit is reached. With
    // a limit of 100, 90 files appended and 4 free slots, the budget is 4.
    budget = std::min(kMaxAppendedFiles > appended ? kMaxAppendedFiles - appended : 0,
                      s.files->capacity() - s.files->len());
  }
  const std::size_t fresh = std::count_if(records.begin(), records.end(), [](const Record& r) { return !r.found; });
  const bool dropped_new = fresh > budget;
  // New files are dropped all together rather than up to the budget, and dropped_new tells the
  // caller. Records of indexed files stay.
  if (dropped_new) std::erase_if(records, [](const Record& r) { return !r.found; });
  return Records{std::move(records), scanned_files, dropped_new};
}

std::optional<std::vector<std::pair<Record, Prepared>>> prepare_records(const Snapshot& snap,
                                                                       std::vector<Record> records,
                                                                       FileSystem& files) {
  std::vector<std::pair<Record, Prepared>> prepared;
  prepared.reserve(records.size());
  std::array<char, kSniffBufferSize> buffer;
  for (auto& r : records) {
    // Tested before each file, so a cancelled pass stops between two files and discards what it
    // has prepared.
    if (snap.is_cancelled()) return std::nullopt;
    Prepared p = prepare(files, r, snap.base, buffer);
    // The record is moved only after prepare has read it.
    prepared.emplace_back(std::move(r), std::move(p));
  }
  return prepared;
}

}  // namespace quarn_search::live::reconcile
