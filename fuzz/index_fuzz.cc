// Arbitrary bytes as an index file: opening, looking up, walking both ways,
// inserting and deleting must return statuses, never crash or hang.
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "index.h"

namespace {

constexpr int kStepLimit = 5000;  // a damaged tree may hold a cycle of nodes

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFuzzFile(data, size);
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
