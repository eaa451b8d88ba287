#include "backup/merge.hpp"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "backup/progress_records.hpp"
#include "backup/work_dir.hpp"
#include "base/ascii_fold.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "http/disk_full.hpp"

namespace tarvo::backup {
namespace {

constexpr std::size_t kTarBlock = 512;

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::pair<int, pyjson::Json> refuse(const std::string& message) {
  return {400, {{"success", false}, {"message", message}}};
}

std::string number_list(const std::vector<std::int64_t>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

// The octal number of a tar header field (NULs and blanks around it allowed).
std::optional<long> octal_field(const unsigned char* field, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  text = text.substr(0, text.find('\0'));
  text = pytext::strip(text);
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + (c - '0');
  }
  return value;
}

// Streams the uploads, in part order, into a new file (exclusive, 0600, never through a link).
void join_parts(const std::map<std::int64_t, const http::UploadedFile*>& parts,
                const std::string& path) {
  std::vector<const http::Spool*> spools;
  for (const auto& [number, file] : parts) spools.push_back(&file->data);
  http::save_spools(spools, path, {.exclusive = true, .mode = 0600});
}

// The reply to a merge that failed: 507 with the space it needs when the disk could not hold the
// uploaded parts or their joined archive, else 500 with the error.
std::pair<int, pyjson::Json> merge_failure(const std::exception& e) {
  if (const auto* full = dynamic_cast<const http::DiskFull*>(&e)) {
    log::warning("The uploaded parts were not kept: {}", full->what());
    return {http::INSUFFICIENT_STORAGE, http::disk_full_reply(full->needed())};
  }
  log::write_exception(log::Level::error, std::string("Error in merge_backup_parts: ") + e.what(),
                       e);
  return {500, {{"success", false}, {"message", e.what()}}};
}

// The bytes of the merges under way that are not registered yet, and the room (0: the
// built-in one).
std::mutex room_lock;
std::uint64_t merging_bytes = 0;
std::uint64_t room_override = 0;

// A merge's share of MERGED_DOWNLOADS_ROOM, held until the merge has registered its file (or
// failed); not held when the registered downloads, the merges under way and this one would pass
// the room.
class RoomShare {
 public:
  explicit RoomShare(std::uint64_t bytes) : bytes_(bytes) {
    std::lock_guard hold(room_lock);
    const std::uint64_t room = room_override ? room_override : MERGED_DOWNLOADS_ROOM;
    held_ = merged_downloads_bytes() + merging_bytes + bytes <= room;
    if (held_) merging_bytes += bytes;
  }
  ~RoomShare() {
    if (!held_) return;
    std::lock_guard hold(room_lock);
    merging_bytes -= bytes_;
  }
  RoomShare(const RoomShare&) = delete;
  RoomShare& operator=(const RoomShare&) = delete;
  bool held() const { return held_; }

 private:
  std::uint64_t bytes_;
  bool held_ = false;
};

}  // namespace

void set_merged_downloads_room(std::uint64_t bytes) {
  std::lock_guard hold(room_lock);
  room_override = bytes;
}

std::optional<PartName> part_name(std::string_view filename) {
  static constexpr std::string_view kPart = ".part";
  // The marker in any case: a file system or a transfer that changed the case of the names
  // leaves the parts what they are.
  const std::size_t at = ascii_lowered(filename).rfind(kPart);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view number = filename.substr(at + kPart.size());
  return PartName{.base = std::string(filename.substr(0, at)),
                  .number = number.empty() ? std::optional<std::int64_t>(1)
                                           : pytext::to_int(std::string(number))};
}

std::string merged_download_name(std::string_view part1_name) {
  const std::optional<PartName> part = part_name(part1_name);
  std::string base = part ? part->base : std::string(part1_name);
  if (!ascii_lowered(base).ends_with(".tar.gz")) base += ".tar.gz";
  return text::secure_filename(base);
}

std::string tar_gz_open_error(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (!gz) return "cannot open the archive";
  struct Close {
    gzFile gz;
    ~Close() { ::gzclose(gz); }
  } close_gz{gz};
  unsigned char block[kTarBlock];
  int got = ::gzread(gz, block, kTarBlock);
  if (::gzdirect(gz)) return "not a gzip file";
  if (got < 0) {
    int code = 0;
    const char* text = ::gzerror(gz, &code);
    return std::string("invalid compressed data: ") + (text ? text : "");
  }
  if (got == 0) return "empty file";
  if (static_cast<std::size_t>(got) < kTarBlock) return "truncated header";
  if (std::all_of(block, block + kTarBlock, [](unsigned char c) { return c == 0; })) {
    return "empty file";
  }
  std::optional<long> stored = octal_field(block + 148, 8);
  long sum = 0;
  for (std::size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  if (!stored || *stored != sum) return "bad checksum";
  return "";
}

std::pair<int, pyjson::Json> merge_backup_parts(const http::Request& request,
                                                const std::string& root_url) {
  try {
    return merge_uploaded_parts(request.files(), root_url);
  } catch (const std::exception& e) {
    return merge_failure(e);
  }
}

std::pair<int, pyjson::Json> merge_uploaded_parts(const http::Files& files,
                                                  const std::string& root_url) {
  try {
    if (!files.contains(MERGE_UPLOAD_FIELD)) return refuse("No files uploaded");
    std::vector<const http::UploadedFile*> uploads = files.get_all(MERGE_UPLOAD_FIELD);
    if (std::all_of(uploads.begin(), uploads.end(),
                    [](const http::UploadedFile* f) { return f->filename.empty(); })) {
      return refuse("No files selected");
    }
    std::map<std::int64_t, const http::UploadedFile*> parts;
    std::map<std::int64_t, std::string> bases;
    std::vector<std::string> unreadable;
    for (const http::UploadedFile* upload : uploads) {
      if (upload->filename.empty()) continue;  // a file field left without a file
      const std::optional<PartName> part = part_name(upload->filename);
      // A file that is no part would be left out of the archive without a word.
      if (!part) {
        return refuse("The file " + upload->filename +
                      " is not a part of a split backup: a part's name ends in .part and its "
                      "number (.part1, .part2, ...)");
      }
      if (!part->number) {
        unreadable.push_back(upload->filename);
        continue;
      }
      // Two files of one number would make one of them vanish from the archive.
      auto [at, added] = parts.emplace(*part->number, upload);
      if (!added) {
        return refuse("Part " + std::to_string(*part->number) +
                      " is given twice: " + at->second->filename + " and " + upload->filename);
      }
      bases.emplace(*part->number, part->base);
    }
    if (parts.empty()) return refuse("No valid .part files found");
    // A part left out would make half an archive look whole.
    if (!unreadable.empty()) {
      return refuse("The part number of " + unreadable.front() + " cannot be read");
    }
    const std::string& base = bases.begin()->second;
    for (const auto& [number, upload] : parts) {
      if (bases.at(number) != base) {
        return refuse("The parts are of more than one archive: " + parts.begin()->second->filename +
                      " and " + upload->filename);
      }
    }
    std::vector<std::int64_t> found;
    std::vector<std::int64_t> expected;
    std::uint64_t total = 0;
    for (const auto& [number, upload] : parts) {
      found.push_back(number);
      expected.push_back(static_cast<std::int64_t>(expected.size()) + 1);
      total += upload->size();
    }
    if (found != expected) {
      return refuse("Missing parts. Expected: " + number_list(expected) +
                    ", Found: " + number_list(found));
    }
    if (total == 0) return refuse("Combined file is empty");

    std::string name = merged_download_name(parts.at(1)->filename);
    double now = timeutil::now();
    // The merged downloads waiting at once, this one with them, stay within their room: the
    // expired ones go first, and merges under way hold their share until they are registered.
    sweep_expired_temp_downloads(now, MERGED_DOWNLOAD_HORIZON);
    RoomShare share(total);
    if (!share.held()) {
      log::warning(
          "A merge of {} bytes was refused: the merged downloads waiting at once would "
          "pass their room",
          total);
      return {http::INSUFFICIENT_STORAGE, http::disk_full_reply(total)};
    }
    // The folder goes again with what was joined on every way out but the download's.
    BackupRunDir folder("merged-");
    std::string path = folder.path() + "/" + name;
    join_parts(parts, path);
    if (std::string error = tar_gz_open_error(path); !error.empty()) {
      return refuse("Invalid tar.gz archive: " + error);
    }

    std::string token = crypto::uuid4();
    register_temp_download(token, {path, name, now});
    folder.keep();
    sweep_expired_temp_downloads(now, MERGED_DOWNLOAD_HORIZON);
    return {200, {{"success", true}, {"download_url", root_url + "/download_temp/" + token}}};
  } catch (const std::exception& e) {
    return merge_failure(e);
  }
}

}  // namespace tarvo::backup
