// pkunzip: the suite's own extraction tool. The builder and the upload tester
// start it, without a shell, for every ZIP archive nested in another:
//
//   pkunzip [-max BYTES] ARCHIVE OUTDIR MEMBER
//
// extracts the one member of ARCHIVE whose name, directory part stripped,
// equals MEMBER ignoring ASCII case, to OUTDIR/MEMBER. It prints nothing and
// exits 0 on success; on failure it exits non-zero with one line on standard
// error and leaves no file behind. MEMBER comes from an uploaded archive, so it
// must be a bare name, and the tool never writes outside OUTDIR. ARCHIVE and
// OUTDIR may be written in DOS form (dosname.h).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dosname.h"
#include "stdfds.h"
#include "unzip.h"
#include "unzip_outfile.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr size_t kPositionalArguments = 3;

#ifndef KIVO_VERSION
#define KIVO_VERSION "0"
#endif

constexpr char kUsageLine[] = "usage: pkunzip [-max BYTES] ARCHIVE OUTDIR MEMBER";
constexpr char kHelp[] =
    "Usage: pkunzip [-max BYTES] ARCHIVE OUTDIR MEMBER\n"
    "The suite's extraction tool: extracts the member of the ZIP archive ARCHIVE\n"
    "whose name, directory part stripped, equals MEMBER ignoring case, to\n"
    "OUTDIR/MEMBER. Stored, deflated, BZip2, LZMA, XZ, Zstandard and PPMd members\n"
    "are extracted; Deflate64 and encrypted members are not. ARCHIVE and OUTDIR\n"
    "may be written DOS-style (C:\\BBS\\DL1\\G.ZIP).\n"
    "\n"
    "  -max BYTES           write at most BYTES (default 268435456, 256 MiB)\n"
    "  --help, --version    as the only argument: this text, or the version\n"
    "\n"
    "Exit status: 0 extracted; 1 not extracted (one line on standard error, no\n"
    "file left); 2 a bad command line, or MEMBER is not a bare file name.\n";

struct Arguments {
  uint64_t max_bytes = unzip::kDefaultMaxBytes;
  std::string archive;
  std::string directory;
  std::string member;
};

// A name as it may appear in the one error line: control bytes shown as "?".
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

int Fail(int exit_status, const std::string& message) {
  std::fprintf(stderr, "pkunzip: %s\n", message.c_str());
  return exit_status;
}

bool ParseByteCount(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// --help or --version as the only argument: true when answered.
bool AnswerHelpOrVersion(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("pkunzip (kivo) %s\n", KIVO_VERSION);
    return true;
  }
  if (std::strcmp(argv[1], "--help") != 0) return false;
  std::fputs(kHelp, stdout);
  return true;
}

// Options come first and only while more than the three names remain, so an
// archive or member that happens to be called "-max" is still a name.
bool ParseArguments(int argc, char** argv, Arguments& arguments) {
  std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  while (words.size() - at > kPositionalArguments) {
    if (words[at] != "-max" || !ParseByteCount(words[at + 1], arguments.max_bytes)) return false;
    at += 2;
  }
  if (words.size() - at != kPositionalArguments) return false;
  arguments.archive = words[at];
  arguments.directory = words[at + 1];
  arguments.member = words[at + 2];
  return !arguments.archive.empty() && !arguments.directory.empty();
}

// The member name becomes a file name in OUTDIR: it must name nothing else.
bool IsBareName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

int Extract(const Arguments& arguments) {
  std::string where = Printable(arguments.archive) + ": " + Printable(arguments.member) + ": ";
  std::string error;
  uint64_t size = 0;
  int archive_fd = unzip::OpenArchive(pkunzip::HostName(arguments.archive), size, error);
  if (archive_fd < 0) return Fail(kExitFailure, where + error);
  unzip::ZipMember member;
  int directory_fd = -1;
  bool ok = unzip::FindZipMember(archive_fd, size, arguments.member, member, error) &&
            (directory_fd =
                 unzip::OpenOutputDirectory(pkunzip::HostName(arguments.directory), error)) >= 0 &&
            unzip::WriteMember(archive_fd, member, arguments.member, directory_fd,
                               arguments.max_bytes, true, error);
  close(archive_fd);
  if (directory_fd >= 0) close(directory_fd);
  if (!ok) return Fail(kExitFailure, where + error);
  return 0;
}

// The tool dies with the program that started it: a builder or tester killed
// while it extracts must not leave it writing (up to its bound) into a folder
// nobody reads. SIGTERM, so that its temporary file goes too.
bool DieWithParent() {
  pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return true;
  return getppid() == parent;  // the parent ended before the request took hold
}

}  // namespace

int main(int argc, char** argv) {
  GuardStandardDescriptors();
  if (!DieWithParent()) return kExitFailure;
  if (AnswerHelpOrVersion(argc, argv)) return 0;
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) return Fail(kExitUsage, kUsageLine);
  if (!IsBareName(arguments.member)) {
    return Fail(kExitUsage, "refusing member name \"" + Printable(arguments.member) +
                                "\": not a bare file name");
  }
  return Extract(arguments);
}
