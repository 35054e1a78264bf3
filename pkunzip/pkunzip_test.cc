// The extraction tool run as the programs run it: a child process on archives
// made by Info-ZIP zip (to a file and to a pipe), 7-Zip and Python's zipfile,
// one member per method, and on a few hand-built or damaged ones. Every
// failure must leave the output directory as it was.
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit.h"

namespace {

using testkit::Le16;
using testkit::Le32;
using testkit::ReadFile;
using testkit::RunResult;
using testkit::TempDir;
using testkit::WriteFile;

RunResult Pkunzip(const std::vector<std::string>& args, const std::string& cwd) {
  return testkit::Run(testkit::Bin("pkunzip"), args, cwd);
}

// Every name in directory, hidden ones included.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  return names;
}

// Runs a shell line in cwd (for zip writing to a pipe).
void Shell(const std::string& cwd, const std::string& line) {
  RunResult result = testkit::Run("/bin/sh", {"-c", line}, cwd);
  ASSERT_EQ(result.status, 0) << line << ": " << result.err;
}

std::string Crc32(const std::string& data) {
  return Le32(static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
}

std::string Le64(uint64_t v) {
  return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32));
}

// A one-member stored archive whose central directory gives sizes and offset
// only through a ZIP64 extra field, with ZIP64 end records, as large archives
// have them.
std::string Zip64StoredArchive(const std::string& name, const std::string& data) {
  uint32_t size = static_cast<uint32_t>(data.size());
  uint16_t name_length = static_cast<uint16_t>(name.size());
  std::string local = Le32(0x04034b50) + Le16(45) + Le16(0) + Le16(0) + Le32(0) + Crc32(data) +
                      Le32(size) + Le32(size) + Le16(name_length) + Le16(0) + name;
  std::string extra = Le16(0x0001) + Le16(24) + Le64(size) + Le64(size) + Le64(0);
  std::string central = Le32(0x02014b50) + Le16(45) + Le16(45) + Le16(0) + Le16(0) + Le32(0) +
                        Crc32(data) + Le32(0xffffffff) + Le32(0xffffffff) + Le16(name_length) +
                        Le16(static_cast<uint16_t>(extra.size())) + Le16(0) + Le16(0) + Le16(0) +
                        Le32(0) + Le32(0xffffffff) + name + extra;
  uint64_t central_offset = local.size() + data.size();
  uint64_t zip64_end_offset = central_offset + central.size();
  std::string zip64_end = Le32(0x06064b50) + Le64(44) + Le16(45) + Le16(45) + Le32(0) + Le32(0) +
                          Le64(1) + Le64(1) + Le64(central.size()) + Le64(central_offset);
  std::string locator = Le32(0x07064b50) + Le32(0) + Le64(zip64_end_offset) + Le32(1);
  std::string end = Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(0xffff) + Le16(0xffff) +
                    Le32(0xffffffff) + Le32(0xffffffff) + Le16(0);
  return local + data + central + zip64_end + locator + end;
}

// A one-member archive of the given method around compressed, for the methods
// that no Debian tool writes into ZIP.
std::string OneMemberArchive(const std::string& name, uint16_t method, const std::string& data,
                             const std::string& compressed) {
  uint32_t size = static_cast<uint32_t>(data.size());
  uint32_t compressed_size = static_cast<uint32_t>(compressed.size());
  uint16_t name_length = static_cast<uint16_t>(name.size());
  std::string sizes = Crc32(data) + Le32(compressed_size) + Le32(size) + Le16(name_length);
  std::string local =
      Le32(0x04034b50) + Le16(63) + Le16(0) + Le16(method) + Le32(0) + sizes + Le16(0) + name;
  std::string central = Le32(0x02014b50) + Le16(63) + Le16(63) + Le16(0) + Le16(method) + Le32(0) +
                        sizes + Le16(0) + Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(0) + name;
  std::string end = Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(1) + Le16(1) +
                    Le32(static_cast<uint32_t>(central.size())) +
                    Le32(static_cast<uint32_t>(local.size() + compressed.size())) + Le16(0);
  return local + compressed + central + end;
}

// data as frames Zstandard frames in a row, each of an equal part (one frame
// for no data).
std::string ZstandardFrames(const std::string& data, size_t frames) {
  std::string compressed;
  size_t part = data.size() / frames + 1;
  for (size_t at = 0; at == 0 || at < data.size(); at += part) {
    size_t length = std::min(part, data.size() - at);
    std::string frame(ZSTD_compressBound(length), '\0');
    size_t made = ZSTD_compress(frame.data(), frame.size(), data.data() + at, length, 19);
    EXPECT_FALSE(ZSTD_isError(made));
    compressed += frame.substr(0, made);
  }
  return compressed;
}

// The 16-bit field at offset of bytes.
size_t Le16Of(const std::string& bytes, size_t offset) {
  return static_cast<uint8_t>(bytes[offset]) | size_t{static_cast<uint8_t>(bytes[offset + 1])} << 8;
}

// The central directory's method of an archive's first member.
uint16_t MethodOf(const std::string& archive) {
  size_t central = archive.find("PK\x01\x02");
  if (central == std::string::npos) return 0xffff;
  return static_cast<uint16_t>(Le16Of(archive, central + 10));
}

// One way of writing file (in cwd) as the one member of archive.
struct Writer {
  std::string label;
  uint16_t method;  // the method the writer is known to use
  std::function<void(const std::string& cwd, const std::string& archive, const std::string& file)>
      write;
  // The stream has no end of its own: the decoder stops at the stated size,
  // so a member understating it fails as damaged rather than as too long.
  bool ends_at_stated_size = false;
};

Writer EndingAtStatedSize(Writer writer) {
  writer.ends_at_stated_size = true;
  return writer;
}

Writer SevenZip(const std::string& label, uint16_t method, std::vector<std::string> options) {
  return {label, method,
          [options](const std::string& cwd, const std::string& archive, const std::string& file) {
            std::vector<std::string> args = {"a", "-tzip", "-bd"};
            args.insert(args.end(), options.begin(), options.end());
            args.insert(args.end(), {archive, file});
            RunResult result = testkit::Run("/usr/bin/7zz", args, cwd);
            ASSERT_EQ(result.status, 0) << "7zz: " << result.out << result.err;
          }};
}

Writer PythonZipfile(const std::string& constant, uint16_t method) {
  return {"python zipfile " + constant, method,
          [constant](const std::string& cwd, const std::string& archive, const std::string& file) {
            RunResult result = testkit::Run(
                "/usr/bin/python3",
                {"-c",
                 "import sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w', getattr(zipfile, sys.argv[2])) as z:\n"
                 "    z.write(sys.argv[3])\n",
                 archive, constant, file},
                cwd);
            ASSERT_EQ(result.status, 0) << "python3: " << result.err;
          }};
}

Writer InfoZip(const std::string& label, uint16_t method, std::vector<std::string> options) {
  return {label, method,
          [options](const std::string& cwd, const std::string& archive, const std::string& file) {
            std::vector<std::string> args = options;
            args.insert(args.end(), {archive, file});
            testkit::Zip(cwd, args);
          }};
}

// No Debian tool writes Zstandard into ZIP: libzstd's frames in a hand-made
// archive, under the method number 93 and the older 20.
Writer Zstandard(const std::string& label, uint16_t method, size_t frames) {
  return {label, method,
          [method, frames](const std::string& cwd, const std::string& archive,
                           const std::string& file) {
            std::string data = ReadFile(cwd + "/" + file);
            WriteFile(cwd + "/" + archive,
                      OneMemberArchive(file, method, data, ZstandardFrames(data, frames)));
          }};
}

// Every method that real writers use and the tool extracts, written by those
// writers (but Zstandard's).
std::vector<Writer> EveryMethodWriter() {
  return {
      InfoZip("zip -0", 0, {"-0"}),
      InfoZip("zip", 8, {}),
      InfoZip("zip -Z bzip2", 12, {"-Z", "bzip2"}),
      SevenZip("7zz -mx0", 0, {"-mx0"}),
      SevenZip("7zz Deflate", 8, {"-mm=Deflate"}),
      SevenZip("7zz BZip2", 12, {"-mm=BZip2"}),
      SevenZip("7zz LZMA (end marker)", 14, {"-mm=LZMA"}),
      EndingAtStatedSize(SevenZip("7zz LZMA (no end marker)", 14, {"-mm=LZMA:eos=off"})),
      SevenZip("7zz XZ", 95, {"-mm=XZ"}),
      SevenZip("7zz PPMd", 98, {"-mm=PPMd"}),
      PythonZipfile("ZIP_BZIP2", 12),
      PythonZipfile("ZIP_LZMA", 14),
      Zstandard("libzstd, method 93", 93, 1),
      Zstandard("libzstd, method 20", 20, 1),
      Zstandard("libzstd, three frames", 93, 3),
  };
}

class PkunzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeDirs(out_dir());
    WriteFile(dir / "a.txt", text_);
  }
  std::string out_dir() const { return dir / "OUT"; }
  // Extracts member of archive into OUT/ and expects failure with nothing left.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& reason) {
    RunResult result = Pkunzip(args, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(Entries(out_dir()).empty());
  }

  // Writes file with writer as archive, checking the method it used (most
  // writers store an empty file whatever the method asked for).
  void Write(const Writer& writer, const std::string& archive, const std::string& file) {
    writer.write(dir.path(), archive, file);
    uint16_t method = MethodOf(ReadFile(dir / archive));
    if (testkit::FileSize(dir / file) > 0 || method != 0) {
      ASSERT_EQ(method, writer.method);
    }
  }

  TempDir dir;
  const std::string text_ = "The quick brown fox jumps over the lazy dog, twice over. " +
                            std::string(3000, 'x') + " end of text\n";
};

// Each way of making an archive, and each way of naming its member.
TEST_F(PkunzipTest, ExtractsTheNamedMember) {
  testkit::MakeDirs(dir / "DIR");
  WriteFile(dir / "DIR/INNER.ZIP", text_);
  WriteFile(dir / "empty.txt", "");
  testkit::Zip(dir.path(), {"-0", "stored.zip", "a.txt"});
  testkit::Zip(dir.path(), {"deflated.zip", "a.txt", "empty.txt"});
  testkit::Zip(dir.path(), {"nested.zip", "a.txt", "DIR/INNER.ZIP"});
  Shell(dir.path(), "zip -q -X - a.txt > piped.zip");
  Shell(dir.path(), "cat a.txt | zip -q -X - - > streamed.zip");
  WriteFile(dir / "zip64.zip", Zip64StoredArchive("DIR/Z64.TXT", text_));
  struct Case {
    std::string archive, out_dir, member, expected;
  } cases[] = {
      {"stored.zip", "OUT", "a.txt", text_},     {"deflated.zip", "OUT", "a.txt", text_},
      {"deflated.zip", "OUT/", "empty.txt", ""}, {"stored.zip", "OUT/", "A.TXT", text_},
      {"nested.zip", "OUT", "inner.zip", text_}, {"piped.zip", "OUT", "a.txt", text_},
      {"streamed.zip", "OUT", "-", text_},       {"zip64.zip", "OUT", "z64.txt", text_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.out_dir + " " + c.member);
    RunResult result = Pkunzip({dir / c.archive, dir / c.out_dir, c.member}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadFile(out_dir() + "/" + c.member), c.expected);
    EXPECT_EQ(Entries(out_dir()), std::vector<std::string>{c.member});
    std::filesystem::remove(out_dir() + "/" + c.member);
  }
}

// Each method, as real writers write it, on a member of several chunks.
TEST_F(PkunzipTest, ExtractsEveryMethod) {
  std::string lines;
  for (int i = 0; lines.size() < 200 * 1024; ++i)
    lines += "line " + std::to_string(i * 7919 % 100003) + " of the member" +
             std::string(static_cast<size_t>(i % 13), '.') + "\n";
  WriteFile(dir / "lines.txt", lines);
  WriteFile(dir / "empty.txt", "");
  for (const Writer& writer : EveryMethodWriter()) {
    for (const std::string file : {"lines.txt", "empty.txt"}) {
      SCOPED_TRACE(writer.label + " " + file);
      Write(writer, "m.zip", file);
      RunResult result = Pkunzip({"m.zip", "OUT", file}, dir.path());
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(ReadFile(out_dir() + "/" + file) == ReadFile(dir / file));
      EXPECT_EQ(Entries(out_dir()), std::vector<std::string>{file});
      std::filesystem::remove(out_dir() + "/" + file);
      std::filesystem::remove(dir / "m.zip");
    }
  }
}

// Methods without a Debian decoder fail like any unknown one, and leave nothing.
TEST_F(PkunzipTest, Deflate64Fails) {
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += std::to_string(i * 31 % 977) + " and so on\n";
  WriteFile(dir / "d.txt", lines);
  Write(SevenZip("7zz Deflate64", 9, {"-mm=Deflate64"}), "d64.zip", "d.txt");
  ExpectFailure({"d64.zip", "OUT", "d.txt"}, "unsupported compression method 9");
}

// An archive behind a program stub (a self-extracting archive, or an archive
// appended to a program), whose directory's offsets either leave the stub out
// (cat stub file.zip) or count it (zip -A): its members are found either way,
// as the programs list them. The nested archive is what the programs ask for.
TEST_F(PkunzipTest, FindsMembersBehindAStub) {
  testkit::MakeDirs(dir / "DIR");
  WriteFile(dir / "I.TXT", "inside the inner archive\n");
  testkit::Zip(dir.path(), {"DIR/INNER.ZIP", "I.TXT"});
  const std::string inner = ReadFile(dir / "DIR/INNER.ZIP");
  testkit::Zip(dir.path(), {"plain.zip", "a.txt", "DIR/INNER.ZIP"});
  const std::string plain = ReadFile(dir / "plain.zip");
  const std::string stub = "MZ" + std::string(4094, '\x90');
  WriteFile(dir / "unadjusted.zip", stub + plain);
  WriteFile(dir / "adjusted.zip", stub + plain);
  testkit::Zip(dir.path(), {"-A", "adjusted.zip"});
  ASSERT_NE(ReadFile(dir / "adjusted.zip"), stub + plain) << "zip -A changed no offset";
  WriteFile(dir / "odd.zip", stub + "\x90" + plain);
  WriteFile(dir / "zip64.zip", stub + Zip64StoredArchive("DIR/Z64.TXT", text_));
  struct Case {
    std::string archive, member, expected;
  } cases[] = {
      {"plain.zip", "INNER.ZIP", inner},      {"plain.zip", "a.txt", text_},
      {"unadjusted.zip", "INNER.ZIP", inner}, {"unadjusted.zip", "a.txt", text_},
      {"adjusted.zip", "INNER.ZIP", inner},   {"adjusted.zip", "a.txt", text_},
      {"odd.zip", "INNER.ZIP", inner},        {"zip64.zip", "Z64.TXT", text_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.member);
    RunResult result = Pkunzip({c.archive, "OUT", c.member}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadFile(out_dir() + "/" + c.member), c.expected);
    std::filesystem::remove(out_dir() + "/" + c.member);
  }
}

// ARCHIVE and OUTDIR written as a DOS program writes them; MEMBER stays a bare
// name. A Linux name that exists as written is never reinterpreted.
TEST_F(PkunzipTest, ReadsDosFormNames) {
  testkit::MakeDirs(dir / "bbs/dl1");
  testkit::Zip(dir.path(), {"bbs/dl1/g.zip", "a.txt"});
  WriteFile(dir / "b.txt", "the archive named with a backslash\n");
  testkit::Zip(dir.path(), {"a\\b.zip", "b.txt"});
  std::string dos_dir = dir.path();
  std::replace(dos_dir.begin(), dos_dir.end(), '/', '\\');
  struct Case {
    std::string archive, out_dir, member, expected;
  } cases[] = {
      {"C:" + dos_dir + "\\BBS\\DL1\\G.ZIP", "C:" + dos_dir + "\\OUT\\", "A.TXT", text_},
      {"C:BBS\\DL1\\G.ZIP", "OUT\\", "a.txt", text_},
      {"bbs/DL1/g.ZIP", "out", "a.txt", text_},
      {"a\\b.zip", "OUT", "b.txt", ReadFile(dir / "b.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + " " + c.out_dir);
    RunResult result = Pkunzip({c.archive, c.out_dir, c.member}, dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadFile(out_dir() + "/" + c.member), c.expected);
    EXPECT_EQ(Entries(out_dir()), std::vector<std::string>{c.member});
    std::filesystem::remove(out_dir() + "/" + c.member);
  }
  ExpectFailure({"C:\\BBS\\DL1\\G.ZIP", "OUT", "a.txt"}, "No such file");
  ExpectFailure({"BBS\\DL2\\G.ZIP", "OUT", "a.txt"}, "No such file");
}

TEST_F(PkunzipTest, MissingMemberOrArchiveFails) {
  testkit::Zip(dir.path(), {"a.zip", "a.txt"});
  ExpectFailure({"a.zip", "OUT", "b.txt"}, "member not found");
  ExpectFailure({"a.zip", "OUT", "a.tx"}, "member not found");
  ExpectFailure({"none.zip", "OUT", "a.txt"}, "No such file");
  ExpectFailure({"a.txt", "OUT", "a.txt"}, "not a ZIP archive");
  ExpectFailure({"OUT", "OUT", "a.txt"}, "not a regular file");
  ASSERT_EQ(mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  ExpectFailure({"fifo.zip", "OUT", "a.txt"}, "not a regular file");  // and no hang
  RunResult result = Pkunzip({"a.zip", "NOWHERE", "a.txt"}, dir.path());
  EXPECT_NE(result.status, 0);
  EXPECT_FALSE(testkit::Exists(dir / "NOWHERE"));
}

TEST_F(PkunzipTest, DamagedArchivesFail) {
  testkit::Zip(dir.path(), {"-0", "stored.zip", "a.txt"});
  testkit::Zip(dir.path(), {"deflated.zip", "a.txt"});
  std::string stored = ReadFile(dir / "stored.zip");
  std::string deflated = ReadFile(dir / "deflated.zip");

  std::string flipped = stored;
  flipped[stored.find("quick")] ^= 0x01;
  WriteFile(dir / "crc.zip", flipped);
  ExpectFailure({"crc.zip", "OUT", "a.txt"}, "CRC-32 mismatch");

  WriteFile(dir / "no-end.zip", stored.substr(0, stored.size() - 10));
  ExpectFailure({"no-end.zip", "OUT", "a.txt"}, "not a ZIP archive");

  // The end record kept, the member's data cut short: the central directory
  // now points past the file.
  size_t central = deflated.find("PK\x01\x02");
  std::string cut = deflated.substr(0, central / 2) + deflated.substr(central);
  WriteFile(dir / "cut.zip", cut);
  ExpectFailure({"cut.zip", "OUT", "a.txt"}, "damaged archive");

  std::string garbled = deflated;
  size_t data = garbled.find("a.txt") + 5;
  for (size_t i = data; i < data + 8; ++i) garbled[i] = static_cast<char>(0xff);
  WriteFile(dir / "garbled.zip", garbled);
  ExpectFailure({"garbled.zip", "OUT", "a.txt"}, "damaged archive");
}

// Every count, offset and length the archive states is checked before use. The
// directory is found by its size or by its offset, as the programs find it, so
// one of them damaged still leaves the member to be extracted (reason null).
TEST_F(PkunzipTest, HostileDirectoryFieldsFail) {
  testkit::Zip(dir.path(), {"a.zip", "a.txt"});
  const std::string good = ReadFile(dir / "a.zip");
  const size_t central = good.find("PK\x01\x02");
  const size_t end = good.rfind("PK\x05\x06");
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"directory size", end + 12, Le32(0x7fffffff), nullptr},
      {"directory offset", end + 16, Le32(0xfffffff0), nullptr},
      {"directory size and offset", end + 12, Le32(0x7fffffff) + Le32(0xfffffff0),
       "no central directory"},
      {"entry count", end + 10, Le16(0xffff), nullptr},  // the walk is bounded by the directory
      {"name length", central + 28, Le16(0xffff), "runs past its end"},
      {"extra length", central + 30, Le16(0xfff0), "runs past its end"},
      {"local header offset", central + 42, Le32(0x7ffffff0), "bad local header"},
      {"compressed size", central + 20, Le32(0x7ffffff0), "data outside the file"},
      {"local name length", 26, Le16(0xffff), "data outside the file"},
      {"method", central + 10, Le16(77), "unsupported compression method 77"},
      {"central signature", central, "PK\x09\x09", "no central directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    WriteFile(dir / "bad.zip", bad);
    if (c.reason == nullptr) {
      RunResult result = Pkunzip({"bad.zip", "OUT", "a.txt"}, dir.path());
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(ReadFile(out_dir() + "/a.txt"), text_);
      std::filesystem::remove(out_dir() + "/a.txt");
      continue;
    }
    ExpectFailure({"bad.zip", "OUT", "a.txt"}, c.reason);
  }
}

// Any single damaged byte of a small archive gives either the original data
// or a clean failure: never a crash, a hang, wrong data or a stray file.
TEST_F(PkunzipTest, EveryDamagedByteIsCaught) {
  WriteFile(dir / "s.txt", "short text, short text, short text\n");
  testkit::Zip(dir.path(), {"s.zip", "s.txt"});
  const std::string good = ReadFile(dir / "s.zip");
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    WriteFile(dir / "bad.zip", bad);
    RunResult result = Pkunzip({"bad.zip", "OUT", "s.txt"}, dir.path());
    ASSERT_TRUE(result.status == 0 || result.status == 1) << "byte " << i << ": " << result.status;
    ASSERT_EQ(result.err.rfind("pkunzip: ", 0), result.status == 0 ? std::string::npos : 0)
        << "byte " << i << ": " << result.err;
    ASSERT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    if (result.status == 0) {
      ASSERT_EQ(ReadFile(out_dir() + "/s.txt"), ReadFile(dir / "s.txt")) << "byte " << i;
      std::filesystem::remove(out_dir() + "/s.txt");
    }
    ASSERT_TRUE(Entries(out_dir()).empty()) << "byte " << i;
  }
}

// Any damaged byte of a member's compressed data, in each method, gives the
// original data or a clean failure; a damaged CRC-32 always fails.
TEST_F(PkunzipTest, DamagedDataInEveryMethodIsCaught) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "short text " + std::to_string(i % 7) + ", ";
  WriteFile(dir / "s.txt", text);
  std::set<std::pair<uint16_t, bool>> tried;
  for (const Writer& writer : EveryMethodWriter()) {
    if (writer.method == 0 || !tried.insert({writer.method, writer.ends_at_stated_size}).second)
      continue;
    SCOPED_TRACE(writer.label);
    Write(writer, "s.zip", "s.txt");
    const std::string good = ReadFile(dir / "s.zip");
    size_t data = 30 + Le16Of(good, 26) + Le16Of(good, 28);
    size_t data_end = good.find("PK\x01\x02");
    for (size_t i = data; i < data_end; ++i) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ 0x5a);
      WriteFile(dir / "bad.zip", bad);
      RunResult result = Pkunzip({"bad.zip", "OUT", "s.txt"}, dir.path());
      ASSERT_TRUE(result.status == 0 || result.status == 1) << "byte " << i << ": " << result.err;
      ASSERT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      if (result.status == 0) {
        ASSERT_EQ(ReadFile(out_dir() + "/s.txt"), ReadFile(dir / "s.txt")) << "byte " << i;
        std::filesystem::remove(out_dir() + "/s.txt");
      }
      ASSERT_TRUE(Entries(out_dir()).empty()) << "byte " << i;
    }
    // The data sound, the stated CRC-32 not: the tool's own check says so.
    std::string bad = good;
    bad[data_end + 16] = static_cast<char>(bad[data_end + 16] ^ 0x01);
    WriteFile(dir / "bad.zip", bad);
    ExpectFailure({"bad.zip", "OUT", "s.txt"}, "CRC-32 mismatch");
  }
}

// A bomb in every method: stating its size, it is refused before a byte is
// written; understating it, it is cut off at the stated size.
TEST_F(PkunzipTest, LimitsTheBytesWritten) {
  WriteFile(dir / "zeros.bin", std::string(4 << 20, '\0'));
  for (const Writer& writer : EveryMethodWriter()) {
    if (writer.method == 0) continue;
    SCOPED_TRACE(writer.label);
    Write(writer, "bomb.zip", "zeros.bin");
    std::string bomb = ReadFile(dir / "bomb.zip");
    ASSERT_LT(bomb.size(), 64u * 1024);
    ExpectFailure({"-max", "1048576", "bomb.zip", "OUT", "zeros.bin"}, "exceed the limit");

    size_t central = bomb.find("PK\x01\x02");
    bomb.replace(central + 24, 4, Le32(1000));
    WriteFile(dir / "lying.zip", bomb);
    ExpectFailure({"lying.zip", "OUT", "zeros.bin"},
                  writer.ends_at_stated_size ? "damaged archive" : "longer than its stated size");
  }

  std::string exact = std::to_string(text_.size());
  std::string under = std::to_string(text_.size() - 1);
  testkit::Zip(dir.path(), {"a.zip", "a.txt"});
  ExpectFailure({"-max", under, "a.zip", "OUT", "a.txt"}, "exceed the limit");
  RunResult result = Pkunzip({"-max", exact, "a.zip", "OUT", "a.txt"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(out_dir() + "/a.txt"), text_);
}

// Traditional ZIP encryption and AES (method 99), from Info-ZIP and 7-Zip.
TEST_F(PkunzipTest, EncryptedMemberFails) {
  testkit::Zip(dir.path(), {"-P", "secret", "zip.zip", "a.txt"});
  Write(SevenZip("7zz -p", 8, {"-psecret"}), "7z.zip", "a.txt");
  Write(SevenZip("7zz -p AES", 99, {"-psecret", "-mem=AES256"}), "7z-aes.zip", "a.txt");
  for (const char* archive : {"zip.zip", "7z.zip", "7z-aes.zip"}) {
    SCOPED_TRACE(archive);
    ExpectFailure({archive, "OUT", "a.txt"}, "encrypted");
  }
}

TEST_F(PkunzipTest, RefusesUnsafeMemberNames) {
  testkit::Zip(dir.path(), {"a.zip", "a.txt"});
  for (const std::string& name :
       {std::string("../a.txt"), std::string("x/a.txt"), std::string("..\\a.txt"),
        std::string("C:a.txt"), std::string("a\x01.txt"), std::string("a.txt\n"), std::string("."),
        std::string(".."), std::string("")}) {
    SCOPED_TRACE(name);
    ExpectFailure({"a.zip", "OUT", name}, "pkunzip: ");
  }
  EXPECT_EQ(Entries(dir.path()).size(), 3u);  // a.txt, a.zip, OUT: nothing new
}

TEST_F(PkunzipTest, NeverWritesThroughAPlantedLink) {
  testkit::Zip(dir.path(), {"a.zip", "a.txt"});
  WriteFile(dir / "victim", "keep me");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (out_dir() + "/a.txt").c_str()), 0);
  RunResult result = Pkunzip({"a.zip", "OUT", "a.txt"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(ReadFile(dir / "victim"), "keep me");
  struct stat info;
  ASSERT_EQ(lstat((out_dir() + "/a.txt").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadFile(out_dir() + "/a.txt"), text_);
}

TEST_F(PkunzipTest, BadCommandLinesFail) {
  testkit::Zip(dir.path(), {"a.zip", "a.txt"});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"a.zip", "OUT"},
                                             {"a.zip", "OUT", "a.txt", "extra"},
                                             {"-max", "12x", "a.zip", "OUT", "a.txt"},
                                             {"-other", "1", "a.zip", "OUT", "a.txt"}}) {
    ExpectFailure(args, "usage: pkunzip");
  }
  // --help and --version count only as the sole argument.
  ExpectFailure({"--help", "OUT"}, "usage: pkunzip");
}

TEST_F(PkunzipTest, AnswersHelpAndVersion) {
  RunResult version = Pkunzip({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pkunzip (kivo) " KIVO_VERSION "\n");
  EXPECT_EQ(version.err, "");
  RunResult help = Pkunzip({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: pkunzip [-max BYTES] ARCHIVE OUTDIR MEMBER\n", 0), 0u)
      << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(Entries(out_dir()).empty());
}

}  // namespace
