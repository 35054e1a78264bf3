#include "catalog.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

const char kCatalogName[] = "KIVO.CAT";

namespace {

constexpr char kCatalogMagic[] = "KIVO.CAT 1 ";
constexpr uint32_t kReadChunk = 1 << 20;

// A label comes from a file's name, which a caller may have chosen: its
// control bytes and "%" are written as "%XX", so that a line stays one line.
std::string EncodeLabel(const std::string& label) {
  std::string text;
  for (char c : label) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}

// A number of the whole text, in base.
template <typename T>
bool ParseWhole(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

bool DecodeLabel(std::string_view text, std::string& label) {
  if (text.find('%') == std::string_view::npos) {
    label.assign(text);  // the common case: nothing escaped
    return true;
  }
  label.clear();
  label.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      label += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size() || !ParseWhole(text.substr(i + 1, 2), value, 16)) return false;
    label += static_cast<char>(value);
    i += 2;
  }
  return true;
}

// Cuts the next blank-separated word off text at pos.
bool NextWord(std::string_view text, size_t& pos, std::string_view& word) {
  if (pos >= text.size()) return false;
  size_t end = text.find(' ', pos);
  if (end == std::string_view::npos) end = text.size();
  word = text.substr(pos, end - pos);
  pos = end + 1;
  return !word.empty();
}

bool ParseSigned(std::string_view word, int64_t& value) { return ParseWhole(word, value); }

bool ParseUnsigned(std::string_view word, uint64_t& value) { return ParseWhole(word, value); }

bool ParseRecordNumber(std::string_view word, int32_t& value) {
  int64_t wide = 0;
  if (!ParseSigned(word, wide) || wide < 0 || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

bool ParseId(std::string_view word, int64_t& id) { return ParseSigned(word, id) && id > 0; }

// A number at pos and the blank after it, taken off the line.
template <typename T>
bool TakeNumber(std::string_view line, size_t& pos, T& value) {
  const char* start = line.data() + pos;
  const char* end = line.data() + line.size();
  auto [after, error] = std::from_chars(start, end, value);
  if (error != std::errc() || after == start || after == end || *after != ' ') return false;
  pos = static_cast<size_t>(after - line.data()) + 1;
  return true;
}

bool TakeRecordNumber(std::string_view line, size_t& pos, int32_t& value) {
  int64_t wide = 0;
  if (!TakeNumber(line, pos, wide) || wide < 0 || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

// "A ID FIRST COUNT SIZE MTIME INODE FLAG LABEL", the leading "A " gone: the
// one kind of line there are tens of thousands of, read in one pass.
bool ParseArchive(std::string_view line, size_t pos, CatalogEntry& entry) {
  entry.kind = CatalogKind::kArchive;
  if (!TakeNumber(line, pos, entry.id) || entry.id <= 0) return false;
  if (!TakeRecordNumber(line, pos, entry.first) || !TakeRecordNumber(line, pos, entry.count))
    return false;
  if (!TakeNumber(line, pos, entry.size) || !TakeNumber(line, pos, entry.modified_ns) ||
      !TakeNumber(line, pos, entry.number))
    return false;
  if (pos + 2 > line.size() || (line[pos] != '-' && line[pos] != 'I') || line[pos + 1] != ' ')
    return false;
  entry.read_whole = line[pos] == '-';
  if (!DecodeLabel(line.substr(pos + 2), entry.label)) return false;
  return !entry.label.empty() && entry.first > 0 && entry.count >= 0;
}

// "U ID FIRST COUNT LABEL", the leading "U " gone.
bool ParseUpload(std::string_view line, size_t pos, CatalogEntry& entry) {
  entry.kind = CatalogKind::kUpload;
  entry.committed = true;
  if (!TakeNumber(line, pos, entry.id) || entry.id <= 0) return false;
  if (!TakeRecordNumber(line, pos, entry.first) || !TakeRecordNumber(line, pos, entry.count))
    return false;
  if (!DecodeLabel(line.substr(pos), entry.label)) return false;
  return !entry.label.empty() && entry.first > 0 && entry.count >= 0;
}

// Where the lines being applied stand: "C" and "D" lines mostly name the
// entry after the one the line before named (a build commits its archives
// in their order, flush by flush), or one of the last entries written.
struct Reading {
  size_t named = SIZE_MAX;  // the place of the entry the line before named
};

CatalogEntry* FindEntry(Catalog& catalog, Reading& reading, int64_t id) {
  auto& entries = catalog.entries;
  size_t next = reading.named + 1;
  if (reading.named != SIZE_MAX && next < entries.size()) {
    auto at = entries.begin() + static_cast<std::ptrdiff_t>(next);
    if (at->first == id) {
      reading.named = next;
      return &at->second;
    }
  }
  auto found = entries.find(id);
  if (found == entries.end()) return nullptr;
  reading.named = static_cast<size_t>(found - entries.begin());
  return &found->second;
}

// Applies one line; false when it makes no sense here.
bool Apply(Catalog& catalog, Reading& reading, std::string_view line) {
  if (line.size() < 3 || line[1] != ' ') return false;
  size_t pos = 2;
  CatalogEntry entry;
  int32_t number = 0;
  int64_t id = 0;
  std::string_view word;
  switch (line[0]) {
    case 'A':
    case 'U':
      if (line[0] == 'A' ? !ParseArchive(line, pos, entry) : !ParseUpload(line, pos, entry))
        return false;
      if (entry.id >= catalog.next_id) catalog.next_id = entry.id + 1;
      id = entry.id;
      catalog.entries.Put(id, std::move(entry));
      return true;
    case 'C': {
      if (!NextWord(line, pos, word) || !ParseId(word, id)) return false;
      CatalogEntry* found = FindEntry(catalog, reading, id);
      if (found == nullptr) return false;
      found->committed = true;
      return true;
    }
    case 'D': {
      if (!NextWord(line, pos, word) || !ParseId(word, id)) return false;
      if (CatalogEntry* found = FindEntry(catalog, reading, id)) found->gone = true;
      return true;
    }
    case 'W':
      if (!NextWord(line, pos, word) || !ParseRecordNumber(word, number)) return false;
      catalog.accounted = number;
      return true;
    default:
      return false;
  }
}

// Read into the text itself, a chunk at a time: the file may still grow.
bool ReadWhole(DosHandle handle, std::string& text) {
  int64_t size = 0;
  if (DosFileSize(handle, size) == 0 && size > 0) text.reserve(static_cast<size_t>(size) + 1);
  for (uint64_t offset = 0;;) {
    const size_t at = text.size();
    const uint32_t want = std::max<uint32_t>(
        kReadChunk, static_cast<uint32_t>(std::min<size_t>(text.capacity() - at, UINT32_MAX)));
    text.resize(at + want);
    uint32_t got = 0;
    if (DosReadAt(handle, offset, text.data() + at, want, got) != 0) return false;
    text.resize(at + got);
    if (got == 0) return true;
    offset += got;
  }
}

}  // namespace

CatalogEntries::iterator CatalogEntries::FirstFrom(int64_t id) {
  return std::lower_bound(items_.begin(), items_.end(), id,
                          [](const Item& item, int64_t wanted) { return item.first < wanted; });
}

CatalogEntries::iterator CatalogEntries::find(int64_t id) {
  // Ids are given in rising order: the last entry is the one most often asked.
  if (!items_.empty() && items_.back().first == id) return std::prev(items_.end());
  auto at = FirstFrom(id);
  return at != items_.end() && at->first == id ? at : items_.end();
}

CatalogEntries::const_iterator CatalogEntries::find(int64_t id) const {
  return const_cast<CatalogEntries*>(this)->find(id);
}

CatalogEntry& CatalogEntries::operator[](int64_t id) {
  auto found = find(id);
  if (found != items_.end()) return found->second;
  CatalogEntry entry;
  entry.id = id;
  return Put(id, std::move(entry));
}

CatalogEntry& CatalogEntries::Put(int64_t id, CatalogEntry entry) {
  if (items_.empty() || items_.back().first < id) {
    items_.emplace_back(id, std::move(entry));
    return items_.back().second;
  }
  auto at = FirstFrom(id);
  if (at != items_.end() && at->first == id) {
    at->second = std::move(entry);
    return at->second;
  }
  // An id below the last one and new: only a catalog's own lines put out of
  // their order bring one, before anyone holds an entry.
  return items_.emplace(at, id, std::move(entry))->second;
}

Catalog ReadCatalog(DosHandle handle, uint64_t records_number) {
  Catalog catalog;
  catalog.present = true;
  std::string text;
  if (!ReadWhole(handle, text)) {
    catalog.doubt = "it cannot be read";
    return catalog;
  }
  size_t end = text.find('\n');
  const std::string magic = kCatalogMagic;
  uint64_t number = 0;
  if (end == std::string::npos || text.compare(0, magic.size(), magic) != 0 ||
      !ParseUnsigned(text.substr(magic.size(), end - magic.size()), number)) {
    catalog.doubt = "its first line is not a catalog's";
    return catalog;
  }
  catalog.records_number = number;
  if (number != records_number) {
    catalog.doubt = "it describes another KIVO.DAT";
    return catalog;
  }
  // A last line without its end was cut short by a program stopped while it
  // wrote: it never happened.
  Reading reading;
  for (size_t pos = end + 1; pos < text.size();) {
    size_t line_end = text.find('\n', pos);
    if (line_end == std::string::npos) break;
    catalog.lines += 1;
    if (!Apply(catalog, reading, std::string_view(text).substr(pos, line_end - pos))) {
      catalog.doubt = "a line of it is damaged";
      catalog.entries.clear();
      catalog.accounted = 0;
      return catalog;
    }
    pos = line_end + 1;
  }
  catalog.believed = true;
  return catalog;
}

bool CatalogNamesMissingRecords(const Catalog& catalog, int32_t records) {
  if (catalog.accounted > records) return true;
  for (const auto& [id, entry] : catalog.entries) {
    if (entry.committed && entry.first + entry.count - 1 > records) return true;
  }
  return false;
}

void ApplyCatalogLines(Catalog& catalog, const std::string& lines) {
  Reading reading;
  for (size_t pos = 0; pos < lines.size();) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    catalog.lines += 1;
    Apply(catalog, reading, std::string_view(lines).substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string CatalogHeaderLine(uint64_t records_number) {
  return kCatalogMagic + std::to_string(records_number) + "\n";
}

std::string ArchiveLine(const CatalogEntry& entry) {
  char head[160];
  std::snprintf(head, sizeof head,
                "A %" PRId64 " %" PRId32 " %" PRId32 " %" PRId64 " %" PRId64 " %" PRIu64 " %s ",
                entry.id, entry.first, entry.count, entry.size, entry.modified_ns, entry.number,
                entry.read_whole ? "-" : "I");
  return head + EncodeLabel(entry.label) + "\n";
}

std::string CommitLine(int64_t id) { return "C " + std::to_string(id) + "\n"; }

std::string UploadLine(const CatalogEntry& entry) {
  return "U " + std::to_string(entry.id) + " " + std::to_string(entry.first) + " " +
         std::to_string(entry.count) + " " + EncodeLabel(entry.label) + "\n";
}

std::string GoneLine(int64_t id) { return "D " + std::to_string(id) + "\n"; }

std::string AccountedLine(int32_t count) { return "W " + std::to_string(count) + "\n"; }

namespace {

// Dead records below the accounted ones are never looked at again: their
// entry is left out when the catalog is written anew.
bool Dropped(const Catalog& catalog, const CatalogEntry& entry) {
  return entry.gone && entry.first + entry.count - 1 <= catalog.accounted;
}

}  // namespace

int64_t CatalogTextLines(const Catalog& catalog) {
  int64_t lines = 1;  // the "W"
  for (const auto& [id, entry] : catalog.entries) {
    if (Dropped(catalog, entry)) continue;
    lines += 1 + (entry.kind == CatalogKind::kArchive && entry.committed) + entry.gone;
  }
  return lines;
}

std::string CatalogText(const Catalog& catalog) {
  std::string text = CatalogHeaderLine(catalog.records_number);
  for (const auto& [id, entry] : catalog.entries) {
    if (Dropped(catalog, entry)) continue;
    if (entry.kind == CatalogKind::kUpload) {
      text += UploadLine(entry);
    } else {
      text += ArchiveLine(entry);
      if (entry.committed) text += CommitLine(id);
    }
    if (entry.gone) text += GoneLine(id);
  }
  text += AccountedLine(catalog.accounted);
  return text;
}
