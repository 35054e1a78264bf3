#include "keyremoval.h"

#include <vector>

#include "nested.h"

namespace {

// A CRC with this many keys is walked in pieces: a record's key is found among
// them however many members share the CRC.
constexpr int16_t kCrcPrefixLength = 8;

// The keys with the record's CRC whose data is the record's number.
int16_t KeysOfRecord(IndexWorkArea& work, const std::string& crc_text, int32_t number,
                     std::vector<std::string>& keys) {
  std::string key = crc_text;
  int32_t data = 0;
  int16_t status = 0;
  IndexFindPrefix(kCrcPrefixLength, key, work, data, status);
  while (status == 0) {
    if (data == number) keys.push_back(key.substr(0, kIndexKeyLength));
    IndexNextPrefix(key, work, data, status);
  }
  return status == 1 ? 0 : status;
}

}  // namespace

KeyRemoval RemoveRecordKeys(Database& database, int32_t first, int32_t count,
                            const std::string& outer_label) {
  KeyRemoval removal;
  std::vector<int32_t> numbers;
  numbers.reserve(static_cast<size_t>(count));
  for (int32_t r = 0; r < count; ++r) numbers.push_back(first + r);
  MemberReads reads;
  ReadMemberRecords(database.files, numbers, reads);
  IndexWorkArea& work = database.index.work;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const MemberRead& read = reads.members[i];
    if (read.error != 0 || !LabelBelongsTo(read.label, outer_label)) continue;
    std::vector<std::string> keys;
    removal.status = KeysOfRecord(work, read.record.crc_text, numbers[i], keys);
    if (removal.status != 0) return removal;
    for (const std::string& key : keys) {
      int32_t data = 0;
      int16_t status = 0;
      IndexDelete(key, work, data, status);
      if (status == 0) removal.removed += 1;
      if (status != 0 && status != 1) {
        removal.status = status;
        return removal;
      }
    }
  }
  return removal;
}
