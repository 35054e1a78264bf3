#include "nested.h"

#include "dosserv.h"
#include "dosserv_safe.h"

const char kTempDirectory[] = "KIVO.TMP";

namespace {

// Has the tool extract bare_name from outer_archive into the directory,
// appends the extracted archive's members to table with label, and deletes
// the extracted file. False when the name is unsafe, the tool made no
// ordinary file, or the extracted archive could not be read whole.
bool ExtractAndReadInner(const DosWorkDirectory& directory, const std::string& outer_archive,
                         const std::string& bare_name, bool sharing, const std::string& label,
                         MemberTable& table) {
  if (!MemberNameIsSafe(bare_name)) return false;
  RunExtractionTool(outer_archive, directory.host_name, bare_name);
  if (!DosWorkDirectoryHasFile(directory, bare_name)) return false;
  DirectoryReading reading =
      ReadMemberDirectory(DosWorkDirectoryFile(directory, bare_name), sharing, label, table);
  DosWorkDirectoryKill(directory, bare_name);
  return ReadWhole(reading);
}

// One nested entry: its directory part goes, and its archive is read. False
// when it could not be examined.
bool ExpandOne(MemberTable& table, int32_t j, const std::string& outer_archive,
               const std::string& outer_label, bool sharing, const NestedPassHooks& hooks,
               NestedReading reading) {
  MemberEntry& entry = table.entries[static_cast<size_t>(j)];
  if (hooks.starting) hooks.starting();
  // The table may grow and move its entries while the archive is read.
  NestedArchive nested{outer_archive, entry.name, StripDirectoryPart(entry.name), ""};
  nested.label = NestedLabel(nested.bare_name, outer_label);
  entry.name = nested.bare_name;
  return reading(nested, sharing, hooks, table);
}

}  // namespace

std::string NestedLabel(const std::string& bare_name, const std::string& outer_label) {
  return "(" + bare_name + ") " + outer_label;
}

bool LabelBelongsTo(const std::string& label, const std::string& outer_label) {
  if (label == outer_label) return true;
  const std::string tail = ") " + outer_label;
  return label.size() > tail.size() + 1 && label[0] == '(' &&
         label.compare(label.size() - tail.size(), tail.size(), tail) == 0;
}

std::string OuterLabelGuess(const std::string& label) {
  if (label.empty() || label[0] != '(') return label;
  size_t close = label.find(") ");
  return close == std::string::npos ? label : label.substr(close + 2);
}

bool ReadWhole(const DirectoryReading& reading) {
  return reading.error == 0 && (reading.complete || !reading.zip);
}

bool ReadWithTool(const NestedArchive& nested, bool sharing, const NestedPassHooks& hooks,
                  MemberTable& table) {
  DosWorkDirectory directory;
  if (DosOpenWorkDirectory(kTempDirectory, directory) != 0) {
    if (hooks.no_directory) hooks.no_directory(nested.listed_name);
    return false;
  }
  bool read = ExtractAndReadInner(directory, nested.outer_archive, nested.bare_name, sharing,
                                  nested.label, table);
  if (DosCloseWorkDirectory(directory) != 0 && hooks.not_removed) hooks.not_removed();
  return read;
}

bool EndsWithZip(std::string_view name) {
  if (name.size() < 4) return false;
  const char* tail = name.data() + name.size() - 4;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return tail[0] == '.' && upper(tail[1]) == 'Z' && upper(tail[2]) == 'I' && upper(tail[3]) == 'P';
}

std::string StripDirectoryPart(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool MemberNameIsSafe(const std::string& bare_name) {
  if (bare_name.empty() || bare_name == "." || bare_name == "..") return false;
  for (char byte : bare_name) {
    auto c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == ':' || c == '/') return false;
  }
  return true;
}

NestedPassResult ExpandNestedArchives(MemberTable& table, const std::string& outer_archive,
                                      const std::string& outer_label, bool sharing,
                                      const NestedPassHooks& hooks, NestedReading reading) {
  NestedPassResult result;
  // One level deep: only the outer archive's own entries are expanded. An
  // archive inside a nested one is not in the outer archive; asking the tool
  // for its name there finds nothing, or finds a member of the outer archive
  // that was expanded already (listing its members twice, and again for each
  // archive of that name it holds: an archive holding itself never ends).
  const int32_t outer_entries = table.next_free;
  for (int32_t j = 0; j < outer_entries; ++j) {
    if (!EndsWithZip(table.entries[static_cast<size_t>(j)].name)) continue;
    int32_t before = table.next_free;
    const std::string listed_name = table.entries[static_cast<size_t>(j)].name;
    if (!ExpandOne(table, j, outer_archive, outer_label, sharing, hooks, reading)) {
      result.not_examined.push_back(listed_name);
    }
    if (hooks.finished) hooks.finished(table.next_free - before);
  }
  return result;
}
