// Arbitrary bytes as an index file and as the record of an operation beside it:
// the repair, opening, looking up, walking both ways, inserting and deleting
// must return statuses, never crash or hang, and the repair never writes past
// what the record's operation could have written.
//
// The input is the index, or, when its first four bytes (little-endian) are a
// length shorter than the input, that many bytes of index and the rest as the
// record. A record of 32 bytes or more is made to look whole and in progress,
// of this very index (its magic, state, body length, the index's own file
// number and a checksum that holds), so that what is fuzzed is what it says:
// its writes, judged against the index and made. Damaged and foreign records
// are the unit tests' (indexcheck_journal_test.cc). The corpus named on the
// command line is given one input of that form to start from: a small index
// and the record of an insert into it, stopped right after the record.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coding.h"
#include "dosserv.h"
#include "fuzz_file.h"
#include "index.h"
#include "index_journal.h"

namespace {

constexpr int kStepLimit = 5000;  // a damaged tree may hold a cycle of nodes
constexpr size_t kRecordHead = 32;

void Walk(IndexWorkArea& work, bool forward) {
  std::string key(12, ' ');
  int32_t data = 0;
  int16_t status = 0;
  for (int step = 0; step < kStepLimit && status == 0; ++step) {
    if (forward) {
      IndexNext(key, work, data, status);
    } else {
      IndexPrevious(key, work, data, status);
    }
  }
}

void WalkByRuns(IndexWorkArea& work) {
  std::vector<IndexEntryCopy> run;
  int16_t status = 0;
  for (int step = 0; step < kStepLimit && status == 0; ++step) IndexNextRun(run, work, status);
}

void WriteBytes(const std::string& name, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

// The record part as the repair is to meet it: whole, in progress, of this
// index (the head's layout: index_journal.h).
void WriteRecord(const uint8_t* data, size_t size) {
  std::vector<uint8_t> record(data, data + size);
  struct stat info;
  if (record.size() >= kRecordHead && stat(FuzzFileName().c_str(), &info) == 0) {
    std::memcpy(record.data(), "KIVJ", 4);
    EncodeFixed32(record.data() + 4, 1);
    uint64_t body = record.size() - kRecordHead;
    EncodeFixed32(record.data() + 8, static_cast<uint32_t>(body));
    uint64_t number = static_cast<uint64_t>(info.st_ino);
    EncodeFixed32(record.data() + 16, static_cast<uint32_t>(number));
    EncodeFixed32(record.data() + 20, static_cast<uint32_t>(number >> 32));
    uint64_t checksum = JournalChecksum(record.data(), record.size());
    EncodeFixed32(record.data() + 24, static_cast<uint32_t>(checksum));
    EncodeFixed32(record.data() + 28, static_cast<uint32_t>(checksum >> 32));
  }
  WriteBytes(IndexJournalName(FuzzFileName()), record.data(), record.size());
}

// A small index, and the record of one more insert stopped after it was
// stored (every host call from there on fails): the seed's two parts.
bool StoppedInsert(std::string& index, std::string& record) {
  std::string journal = IndexJournalName(FuzzFileName());
  int16_t words = 0;
  IndexWorkSize(12, 20, 9, words);
  for (int n = 0; n < 100; ++n) {
    std::remove(FuzzFileName().c_str());  // made anew by the open
    std::remove(journal.c_str());
    IndexWorkArea work(static_cast<size_t>(words) + 1, 0);
    int16_t status = 0;
    IndexOpen(FuzzFileName(), 12, 20, 9, work, status);
    for (int i = 0; i < 60 && status == 0; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "1A2B3C4D%04d", i * 2);
      int32_t data = i;
      IndexInsert(key, work, data, status);
    }
    if (status != 0) return false;
    DosFailHostCalls(n, 1000000, EIO);
    int32_t data = 7;
    IndexInsert("1A2B3C4D0001", work, data, status);
    DosFailHostCalls(0, 0, 0);
    IndexClose(work, status);
    FILE* file = std::fopen(journal.c_str(), "rb");
    std::string bytes;
    for (int c; file != nullptr && (c = std::fgetc(file)) != EOF;) bytes += static_cast<char>(c);
    if (file != nullptr) std::fclose(file);
    if (bytes.size() > kRecordHead && bytes[4] == 1) {
      size_t body = DecodeFixed32(reinterpret_cast<const uint8_t*>(bytes.data()) + 8);
      record = bytes.substr(0, kRecordHead + body);
      file = std::fopen(FuzzFileName().c_str(), "rb");
      index.clear();
      for (int c; file != nullptr && (c = std::fgetc(file)) != EOF;) index += static_cast<char>(c);
      if (file != nullptr) std::fclose(file);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    struct stat info;
    if (arg[0] == '-' || stat(arg, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::string index, record;
    if (!StoppedInsert(index, record)) break;
    // The index's end-of-file field is its length: the input's split.
    std::string seed = index + record;
    WriteBytes(std::string(arg) + "/seed-stopped-insert",
               reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string journal = IndexJournalName(FuzzFileName());
  std::remove(journal.c_str());
  std::remove((journal + ".1").c_str());
  size_t index_size = size >= 4 ? DecodeFixed32(data) : size;
  bool with_record = index_size < size;
  if (!with_record) index_size = size;
  WriteFuzzFile(data, index_size);
  if (with_record) {
    WriteRecord(data + index_size, size - index_size);
    int64_t before = static_cast<int64_t>(index_size);
    RepairIndex(FuzzFileName());
    // A replayed record writes whole nodes inside the index or right after it:
    // never more than its own length past the index's end.
    struct stat info;
    if (stat(FuzzFileName().c_str(), &info) == 0 &&
        info.st_size > before + static_cast<int64_t>(size - index_size)) {
      std::abort();
    }
  }
  int16_t words = 0;
  IndexWorkSize(12, 20, 9, words);
  IndexWorkArea work(static_cast<size_t>(words) + 1, 0);
  int16_t status = 0;
  IndexOpen(FuzzFileName(), 12, 20, 9, work, status);
  if (status != 0) return 0;
  int32_t value = 0;
  IndexFind("000000000000", work, value, status);
  Walk(work, true);
  IndexFind("000000000000", work, value, status);
  WalkByRuns(work);
  std::string prefix = "1A2B3C4D    ";
  IndexFindPrefix(8, prefix, work, value, status);
  Walk(work, false);
  for (const char* key : {"1A2B3C4D0001", "00000000ZZZZ", "FFFFFFFF9999"}) {
    value = 7;
    IndexInsert(key, work, value, status);
    IndexDelete(key, work, value, status);
  }
  IndexClose(work, status);
  return 0;
}
