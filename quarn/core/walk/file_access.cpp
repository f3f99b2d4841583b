/*
 * Opens and reads files through an injectable file system and decides from a file's name whether
 * it counts as binary. Both name tests share binary_by_name, which cuts out the extension and
 * looks it up in a fixed table; for "blp" the first bytes of the file decide instead. A file that
 * cannot be opened or read yields -1, nothing or false, depending on the function.
 */
#include "quarn/core/walk/file_access.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "quarn/core/walk/nul_scan.h"

namespace quarn_search {

namespace fs_util {

int open_file(const std::filesystem::path& path, platform::fs::FileSystem* files) {
  // Negative results are folded into the single value -1. On success the caller owns the
  // descriptor and must close it.
  const int fd = platform::fs::or_system(files).open_regular(platform::fs::kWorkingDirectory, path.c_str(), false);
  return fd < 0 ? -1 : fd;
}

std::optional<std::string> read_file(const std::filesystem::path& path, platform::fs::FileSystem* files) {
  auto text = platform::fs::or_system(files).read_whole(platform::fs::kWorkingDirectory, path.c_str());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace fs_util

namespace file_picker {

namespace {
constexpr std::string_view kBinaryExtensions[] = {
    "a", "o",
    "ai", "gz", "xz", "7z", "so", "db", "h5", "pt", "pb",
    "png", "jpg", "gif", "bmp", "ico", "tif", "jxl", "jp2", "j2k", "psd", "cur", "cr2", "nef", "dng", "tga",
    "hdr", "exr", "dds", "ktx", "pvr", "mp4", "avi", "mov", "wmv", "mkv", "mp3", "wav", "ogg", "m4a", "aac",
    "flv", "mpg", "wma", "pcm", "zip", "tar", "bz2", "rar", "zst", "lz4", "cab", "deb", "rpm", "apk", "dmg",
    "msi", "iso", "whl", "egg", "crx", "pak", "exe", "dll", "lib", "bin", "elf", "pdf", "doc", "xls", "ppt",
    "mdb", "ldb", "ttf", "otf", "eot", "pyc", "pyo", "dex", "jar", "war", "cmi", "cmt", "cmx", "nib", "npy",
    "npz", "glb", "blp", "dia", "suo",
    "jpeg", "webp", "tiff", "avif", "heic", "heif", "icns", "rgbe", "ktx2", "astc", "flac", "webm", "mpeg",
    "opus", "lzma", "cpio", "docx", "xlsx", "pptx", "woff", "wasm", "cmti", "hdf5", "onnx", "gguf", "ggml",
    "mhtml", "nupkg", "dylib", "woff2", "class", "blend", "bcmap", "arrow",
    "sqlite", "db-wal", "db-shm", "tflite", "joblib",
    "jsonlz4", "flatpak", "sqlite3", "parquet",
    "reapeaks", "appimage", "swiftdoc", "tfrecord",
    "swiftdeps",
    "webarchive", "sqlite-wal", "sqlite-shm", "swiftdeps~",
    "sqlite3-wal", "sqlite3-shm", "swiftmodule", "safetensors",
    "swiftsourceinfo",
};
// Stops the build when an entry is lost or added unnoticed; change the number together with the
// table.
static_assert(std::size(kBinaryExtensions) == 148);
}  // namespace

bool is_binary_extension(std::string_view extension) {
  // The longest entry, "swiftsourceinfo", has 15 characters, so longer text skips the scan. A
  // longer new entry needs a higher limit here, or it never matches.
  if (extension.empty() || extension.size() > 15) return false;
  return std::find(std::begin(kBinaryExtensions), std::end(kBinaryExtensions), extension) !=
         std::end(kBinaryExtensions);
}

bool sniff_binary_head(const std::filesystem::path& path, platform::fs::FileSystem* files) {
  platform::fs::FileSystem& fs = platform::fs::or_system(files);
  const int fd = fs.open_regular(platform::fs::kWorkingDirectory, path.c_str(), false);
  if (fd < 0) return false;
  std::array<char, 4096> buf;
  // The descriptor is closed before the result is examined, so a failed read does not leak it.
  const auto found = walk::read_has_nul(fs, fd, buf, buf.size());
  fs.close(fd);
  return found.value_or(false);
}

namespace {
template <class MakePath>
bool binary_by_name(std::string_view name, MakePath&& make_path, platform::fs::FileSystem* files) {
  // The last dot counts: "x.tar.gz" gives "gz". A name whose last dot comes first (".png") or at
  // the end ("a.") has no extension and is not binary.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view ext = name.substr(dot + 1);
  // Setting bit 0x20 folds ASCII case, so "BLP" is sniffed too, while the table lookup below is
  // exact and leaves "PNG" unmatched. This test must come first: the table also holds "blp" and
  // would answer without reading.
  if (ext.size() == 3 && (ext[0] | 0x20) == 'b' && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'p') {
    return sniff_binary_head(make_path(), files);
  }
  return is_binary_extension(ext);
}
}  // namespace

bool is_binary_file_name(std::string_view name, const std::filesystem::path& path, platform::fs::FileSystem* files) {
  // The explicit reference return type hands on the caller's path without a copy.
  return binary_by_name(name, [&]() -> const std::filesystem::path& { return path; }, files);
}

bool is_binary_by_name(std::string_view name, std::string_view path, platform::fs::FileSystem* files) {
  return binary_by_name(name, [&] { return std::filesystem::path(path); }, files);
}

}  // namespace file_picker

}  // namespace quarn_search
