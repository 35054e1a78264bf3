#include "catalog.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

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

bool DecodeLabel(const std::string& text, std::string& label) {
  label.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      label += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    char* end = nullptr;
    std::string hex = text.substr(i + 1, 2);
    long value = std::strtol(hex.c_str(), &end, 16);
    if (hex.size() != 2 || end == nullptr || *end != '\0') return false;
    label += static_cast<char>(value);
    i += 2;
  }
  return true;
}

// Cuts the next blank-separated word off text at pos.
bool NextWord(const std::string& text, size_t& pos, std::string& word) {
  if (pos >= text.size()) return false;
  size_t end = text.find(' ', pos);
  if (end == std::string::npos) end = text.size();
  word = text.substr(pos, end - pos);
  pos = end + 1;
  return !word.empty();
}

bool ParseSigned(const std::string& word, int64_t& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(word.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

bool ParseUnsigned(const std::string& word, uint64_t& value) {
  if (word.empty() || word[0] == '-') return false;
  char* end = nullptr;
  value = std::strtoull(word.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

bool ParseRecordNumber(const std::string& word, int32_t& value) {
  int64_t wide = 0;
  if (!ParseSigned(word, wide) || wide < 0 || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

bool ParseId(const std::string& word, int64_t& id) { return ParseSigned(word, id) && id > 0; }

// "A ID FIRST COUNT SIZE MTIME INODE FLAG LABEL", the leading "A " gone.
bool ParseArchive(const std::string& line, size_t pos, CatalogEntry& entry) {
  std::string id, first, count, size, modified, number, flag;
  if (!NextWord(line, pos, id) || !ParseId(id, entry.id)) return false;
  if (!NextWord(line, pos, first) || !NextWord(line, pos, count) || !NextWord(line, pos, size) ||
      !NextWord(line, pos, modified) || !NextWord(line, pos, number) || !NextWord(line, pos, flag))
    return false;
  entry.kind = CatalogKind::kArchive;
  if (!ParseRecordNumber(first, entry.first) || !ParseRecordNumber(count, entry.count))
    return false;
  if (!ParseSigned(size, entry.size) || !ParseSigned(modified, entry.modified_ns) ||
      !ParseUnsigned(number, entry.number))
    return false;
  if (flag != "-" && flag != "I") return false;
  entry.read_whole = flag == "-";
  if (pos > line.size()) return false;
  if (!DecodeLabel(line.substr(pos), entry.label)) return false;
  return !entry.label.empty() && entry.first > 0 && entry.count >= 0;
}

// "U ID FIRST COUNT LABEL", the leading "U " gone.
bool ParseUpload(const std::string& line, size_t pos, CatalogEntry& entry) {
  std::string id, first, count;
  if (!NextWord(line, pos, id) || !ParseId(id, entry.id)) return false;
  if (!NextWord(line, pos, first) || !NextWord(line, pos, count)) return false;
  entry.kind = CatalogKind::kUpload;
  entry.committed = true;
  if (!ParseRecordNumber(first, entry.first) || !ParseRecordNumber(count, entry.count))
    return false;
  if (pos > line.size()) return false;
  if (!DecodeLabel(line.substr(pos), entry.label)) return false;
  return !entry.label.empty() && entry.first > 0 && entry.count >= 0;
}

// Applies one line; false when it makes no sense here.
bool Apply(Catalog& catalog, const std::string& line) {
  if (line.size() < 3 || line[1] != ' ') return false;
  size_t pos = 2;
  CatalogEntry entry;
  int32_t number = 0;
  int64_t id = 0;
  std::string word;
  switch (line[0]) {
    case 'A':
    case 'U':
      if (line[0] == 'A' ? !ParseArchive(line, pos, entry) : !ParseUpload(line, pos, entry))
        return false;
      catalog.entries[entry.id] = entry;
      if (entry.id >= catalog.next_id) catalog.next_id = entry.id + 1;
      return true;
    case 'C': {
      if (!NextWord(line, pos, word) || !ParseId(word, id)) return false;
      auto found = catalog.entries.find(id);
      if (found == catalog.entries.end()) return false;
      found->second.committed = true;
      return true;
    }
    case 'D': {
      if (!NextWord(line, pos, word) || !ParseId(word, id)) return false;
      auto found = catalog.entries.find(id);
      if (found != catalog.entries.end()) found->second.gone = true;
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

bool ReadWhole(DosHandle handle, std::string& text) {
  std::string chunk(kReadChunk, '\0');
  for (uint64_t offset = 0;;) {
    uint32_t got = 0;
    if (DosReadAt(handle, offset, chunk.data(), kReadChunk, got) != 0) return false;
    if (got == 0) return true;
    text.append(chunk, 0, got);
    offset += got;
  }
}

}  // namespace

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
  for (size_t pos = end + 1; pos < text.size();) {
    size_t line_end = text.find('\n', pos);
    if (line_end == std::string::npos) break;
    if (!Apply(catalog, text.substr(pos, line_end - pos))) {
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

void ApplyCatalogLines(Catalog& catalog, const std::string& lines) {
  for (size_t pos = 0; pos < lines.size();) {
    size_t end = lines.find('\n', pos);
    if (end == std::string::npos) end = lines.size();
    Apply(catalog, lines.substr(pos, end - pos));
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

std::string CatalogText(const Catalog& catalog) {
  std::string text = CatalogHeaderLine(catalog.records_number);
  for (const auto& [id, entry] : catalog.entries) {
    // Dead records below the accounted ones are never looked at again.
    if (entry.gone && entry.first + entry.count - 1 <= catalog.accounted) continue;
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
