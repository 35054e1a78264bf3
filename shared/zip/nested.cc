#include "nested.h"

#include "dosserv.h"

const char kTempDirectory[] = "KIVO.TMP";

bool EndsWithZip(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".ZIP") == 0;
}

std::string StripDirectoryPart(const std::string& name) {
  std::string bare = name;
  size_t slash;
  while ((slash = bare.find('/')) != std::string::npos) bare = bare.substr(slash + 1);
  return bare;
}

bool MemberNameIsSafe(const std::string& bare_name) {
  if (bare_name.empty() || bare_name == "." || bare_name == "..") return false;
  for (char byte : bare_name) {
    unsigned char c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == ':' || c == '/') return false;
  }
  return true;
}

void ExtractAndReadInner(const std::string& outer_archive, const std::string& bare_name,
                         bool sharing, const std::string& label, MemberTable& table) {
  if (!MemberNameIsSafe(bare_name)) return;
  std::string directory = std::string(kTempDirectory) + "\\";
  RunExtractionTool(outer_archive, directory, bare_name);
  std::string extracted = directory + bare_name;
  // Only a file the tool made is read: a missing one adds nothing and is no error.
  if (FileExists(extracted) != kDosYes) return;
  ReadMemberDirectory(extracted, sharing, label, table);
  KillFile(extracted);
}
