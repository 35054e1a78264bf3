// Archives written by the ZIP writers that BBS callers and sysops use: Info-ZIP
// zip, 7-Zip, Python's zipfile, Java, Go's archive/zip and bsdtar, each run on a
// folder of files as its users run it; and what an independent reader (Python's
// zipfile, which reads the central directory) finds in an archive, to hold the
// programs' own reading of the local headers against.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace writers {

using Members = std::vector<std::pair<std::string, std::string>>;

// The absolute path of program on PATH, or "" when none is installed.
std::string FindProgram(const std::string& name);

// Writes name=content members into folder (made when missing): names may hold
// directory parts; a name ending in "/" makes a folder.
void Stage(const std::string& folder, const Members& members);

// Each writer makes archive (a host path outside folder) of everything in
// folder, run in folder so that the names it stores are relative to it; the
// folder's entries are named in byte order, and folders are walked whole.
// A writer that fails fails the test.

// zip -q -X OPTIONS -r ARCHIVE ENTRIES (add "-D" to store no folder entries).
void InfoZip(const std::string& folder, const std::string& archive,
             const std::vector<std::string>& options = {});
// zip -q -X -r - ENTRIES > ARCHIVE: written to a pipe, so every member's sizes
// follow its data in a data descriptor.
void InfoZipToPipe(const std::string& folder, const std::string& archive);
// 7zz a -tzip OPTIONS ARCHIVE ENTRIES (7-Zip stores a member that its method
// would not make smaller).
void SevenZip(const std::string& folder, const std::string& archive,
              const std::vector<std::string>& options = {});
// Python's zipfile with the method of that name (ZIP_STORED, ZIP_DEFLATED,
// ZIP_BZIP2, ZIP_LZMA); to_pipe writes to a pipe, which zipfile cannot seek in,
// so the sizes follow each member in a data descriptor.
void PythonZip(const std::string& folder, const std::string& archive, const std::string& method,
               bool to_pipe = false);
// jar cf ARCHIVE ENTRIES (it adds META-INF/ and its manifest).
void Jar(const std::string& folder, const std::string& archive);
// java.util.zip.ZipOutputStream, deflated: sizes in data descriptors.
void JavaZip(const std::string& folder, const std::string& archive);
// Go's archive/zip (go run in a temporary folder), deflated: sizes in data
// descriptors. False, having written nothing, when go is not installed.
bool GoZip(const std::string& folder, const std::string& archive);
// bsdtar -a -cf ARCHIVE ENTRIES (libarchive's ZIP writer).
void Bsdtar(const std::string& folder, const std::string& archive);

// The writers, for tables of cases.
enum class Tool {
  kInfoZip,        // options: zip's switches
  kInfoZipToPipe,  // no options
  kSevenZip,       // options: 7zz's switches
  kPython,         // options: the method's name
  kPythonToPipe,   // options: the method's name
  kJar,
  kJava,
  kGo,
  kBsdtar,
};

// Makes archive of folder with tool, as above. False when the tool is not
// installed and may be missing (go); the others are required.
bool Write(Tool tool, const std::vector<std::string>& options, const std::string& folder,
           const std::string& archive);

// One entry of an archive's central directory.
struct Entry {
  std::string name;       // as stored
  std::string crc_text;   // 8 upper-case hex digits
  std::string date_text;  // MMDDYY of its DOS date
  int method = 0;         // compression method
  int flags = 0;          // general purpose flags (bit 0: encrypted)
};

// The central directory's entries in its order, as Python's zipfile reads
// them (a stub before the archive is allowed for). Fails the test when the
// archive cannot be read.
std::vector<Entry> CentralDirectory(const std::string& archive);

}  // namespace writers
