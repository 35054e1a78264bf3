// Removing the members the tester listed for deletion from the upload, with
// libzip: the archive is written anew beside the old one and renamed into place
// only when complete, so a failure leaves the upload as it was. Members kept
// are copied as they are (name, CRC, date and compressed bytes unchanged).
#include <strings.h>
#include <zip.h>

#include <map>
#include <set>

#include "host.h"

namespace {

// Nested archives larger than this are not read for their names (the tester's
// pkunzip writes no more either).
constexpr zip_uint64_t kMaxNestedBytes = 256u << 20;

std::string LibzipError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

bool EndsWithZipIgnoringCase(const std::string& name) {
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0;
}

// The names (control bytes as "_") of the members of the archive held in
// member index of archive; none when it cannot be read as one.
void AddNestedNames(zip_t* archive, zip_uint64_t index, std::set<std::string>& names) {
  zip_stat_t stat;
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return;
  if (stat.size == 0 || stat.size > kMaxNestedBytes) return;
  std::string bytes(static_cast<size_t>(stat.size), '\0');
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return;
  zip_int64_t got = zip_fread(file, bytes.data(), stat.size);
  zip_fclose(file);
  if (got != static_cast<zip_int64_t>(stat.size)) return;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* inner = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (inner == nullptr) {
    if (source != nullptr) zip_source_free(source);
    return;
  }
  zip_int64_t count = zip_get_num_entries(inner, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(inner, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr) names.insert(TextSafe(name));
  }
  zip_discard(inner);
}

}  // namespace

std::string TextSafe(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    if (static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return safe;
}

Removal RemoveMembers(const std::string& upload, const std::vector<std::string>& lines) {
  Removal result;
  int code = 0;
  zip_t* archive = zip_open(upload.c_str(), 0, &code);
  if (archive == nullptr) {
    result.failed = true;
    result.error = "cannot read the upload as a ZIP archive: " + LibzipError(code);
    return result;
  }
  // The outer members by the name the tester lists them under, and the names
  // of the members of the archives nested in them.
  std::map<std::string, std::vector<zip_uint64_t>> outer;
  std::set<std::string> nested;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    outer[TextSafe(name)].push_back(index);
    if (EndsWithZipIgnoringCase(name)) AddNestedNames(archive, index, nested);
  }

  std::map<zip_uint64_t, std::string> chosen;
  std::set<std::string> done;
  for (const std::string& line : lines) {
    if (!done.insert(line).second) continue;
    auto found = outer.find(line);
    bool in_nested = nested.count(line) > 0;
    if (found == outer.end()) {
      result.not_removed.push_back(line +
                                   (in_nested ? " (in a nested archive)" : " (no such member)"));
    } else if (found->second.size() > 1) {
      result.not_removed.push_back(line + " (names " + std::to_string(found->second.size()) +
                                   " members)");
    } else if (in_nested) {
      result.not_removed.push_back(line + " (also names a member of a nested archive)");
    } else {
      chosen[found->second[0]] = line;
    }
  }
  if (chosen.empty()) {
    zip_discard(archive);
    return result;
  }
  if (static_cast<zip_int64_t>(chosen.size()) >= count) {
    result.left_empty = true;
    zip_discard(archive);
    return result;
  }
  for (const auto& [index, name] : chosen) {
    if (zip_delete(archive, index) != 0) {
      result.failed = true;
      result.error = "cannot remove " + name + ": " + zip_strerror(archive);
      zip_discard(archive);
      return result;
    }
  }
  if (zip_close(archive) != 0) {
    result.failed = true;
    result.error = std::string("cannot write the upload anew: ") + zip_strerror(archive);
    zip_discard(archive);
    return result;
  }
  for (const auto& [index, name] : chosen) result.removed.push_back(name);
  return result;
}
