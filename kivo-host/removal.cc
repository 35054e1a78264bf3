// Removing the members the tester listed for deletion from the upload, with
// libzip: the archive is written anew beside the old one and renamed into place
// only when complete, so a failure leaves the upload as it was. Members kept
// are copied as they are (name, CRC, date and compressed bytes unchanged).
#include <dlfcn.h>
#include <strings.h>
#include <zip.h>

#include <map>
#include <set>
#include <type_traits>

#include "host.h"

namespace {

// Nested archives larger than this are not read for their names (the tester's
// pkunzip writes no more either).
constexpr zip_uint64_t kMaxNestedBytes = 256u << 20;

// libzip is loaded when a removal needs it, not linked: linking it loads it
// and its compression and crypto libraries on every run, which would more
// than double the adapter's own start-up time.
struct Libzip {
  decltype(&zip_close) close = nullptr;
  decltype(&zip_delete) delete_index = nullptr;
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_error_fini) error_fini = nullptr;
  decltype(&zip_error_init) error_init = nullptr;
  decltype(&zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&zip_error_strerror) error_strerror = nullptr;
  decltype(&zip_fclose) fclose = nullptr;
  decltype(&zip_fopen_index) fopen_index = nullptr;
  decltype(&zip_fread) fread = nullptr;
  decltype(&zip_get_name) get_name = nullptr;
  decltype(&zip_get_num_entries) get_num_entries = nullptr;
  decltype(&zip_open) open = nullptr;
  decltype(&zip_open_from_source) open_from_source = nullptr;
  decltype(&zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&zip_source_free) source_free = nullptr;
  decltype(&zip_stat_index) stat_index = nullptr;
  decltype(&zip_strerror) strerror = nullptr;
};

// The loaded library, or nullptr with a message in error.
const Libzip* LoadLibzip(std::string& error) {
  static Libzip lib;
  static bool loaded = false;
  if (loaded) return &lib;
  void* handle = dlopen(KIVO_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = std::string("cannot load libzip: ") + dlerror();
    return nullptr;
  }
  bool complete = true;
  auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
    if (function == nullptr) complete = false;
  };
  find(lib.close, "zip_close");
  find(lib.delete_index, "zip_delete");
  find(lib.discard, "zip_discard");
  find(lib.error_fini, "zip_error_fini");
  find(lib.error_init, "zip_error_init");
  find(lib.error_init_with_code, "zip_error_init_with_code");
  find(lib.error_strerror, "zip_error_strerror");
  find(lib.fclose, "zip_fclose");
  find(lib.fopen_index, "zip_fopen_index");
  find(lib.fread, "zip_fread");
  find(lib.get_name, "zip_get_name");
  find(lib.get_num_entries, "zip_get_num_entries");
  find(lib.open, "zip_open");
  find(lib.open_from_source, "zip_open_from_source");
  find(lib.source_buffer_create, "zip_source_buffer_create");
  find(lib.source_free, "zip_source_free");
  find(lib.stat_index, "zip_stat_index");
  find(lib.strerror, "zip_strerror");
  if (!complete) {
    error = "the libzip found lacks a function the adapter uses";
    return nullptr;
  }
  loaded = true;
  return &lib;
}

std::string LibzipError(const Libzip& z, int code) {
  zip_error_t error;
  z.error_init_with_code(&error, code);
  std::string text = z.error_strerror(&error);
  z.error_fini(&error);
  return text;
}

bool EndsWithZipIgnoringCase(const std::string& name) {
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0;
}

// The names (control bytes as "_") of the members of the archive held in
// member index of archive; none when it cannot be read as one.
void AddNestedNames(const Libzip& z, zip_t* archive, zip_uint64_t index,
                    std::set<std::string>& names) {
  zip_stat_t stat;
  if (z.stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return;
  if (stat.size == 0 || stat.size > kMaxNestedBytes) return;
  std::string bytes(static_cast<size_t>(stat.size), '\0');
  zip_file_t* file = z.fopen_index(archive, index, 0);
  if (file == nullptr) return;
  zip_int64_t got = z.fread(file, bytes.data(), stat.size);
  z.fclose(file);
  if (got != static_cast<zip_int64_t>(stat.size)) return;
  zip_error_t error;
  z.error_init(&error);
  zip_source_t* source = z.source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* inner = source == nullptr ? nullptr : z.open_from_source(source, ZIP_RDONLY, &error);
  z.error_fini(&error);
  if (inner == nullptr) {
    if (source != nullptr) z.source_free(source);
    return;
  }
  zip_int64_t count = z.get_num_entries(inner, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = z.get_name(inner, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr) names.insert(TextSafe(name));
  }
  z.discard(inner);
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
  const Libzip* loaded = LoadLibzip(result.error);
  if (loaded == nullptr) {
    result.failed = true;
    return result;
  }
  const Libzip& z = *loaded;
  int code = 0;
  zip_t* archive = z.open(upload.c_str(), 0, &code);
  if (archive == nullptr) {
    result.failed = true;
    result.error = "cannot read the upload as a ZIP archive: " + LibzipError(z, code);
    return result;
  }
  // The outer members by the name the tester lists them under, and the names
  // of the members of the archives nested in them.
  std::map<std::string, std::vector<zip_uint64_t>> outer;
  std::set<std::string> nested;
  zip_int64_t count = z.get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = z.get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    outer[TextSafe(name)].push_back(index);
    if (EndsWithZipIgnoringCase(name)) AddNestedNames(z, archive, index, nested);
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
    z.discard(archive);
    return result;
  }
  if (static_cast<zip_int64_t>(chosen.size()) >= count) {
    result.left_empty = true;
    z.discard(archive);
    return result;
  }
  for (const auto& [index, name] : chosen) {
    if (z.delete_index(archive, index) != 0) {
      result.failed = true;
      result.error = "cannot remove " + name + ": " + z.strerror(archive);
      z.discard(archive);
      return result;
    }
  }
  if (z.close(archive) != 0) {
    result.failed = true;
    result.error = std::string("cannot write the upload anew: ") + z.strerror(archive);
    z.discard(archive);
    return result;
  }
  for (const auto& [index, name] : chosen) result.removed.push_back(name);
  return result;
}
