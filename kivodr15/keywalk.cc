#include "keywalk.h"

const char kBeforeSmallestKey[] = "000000000000";

int16_t StartKeyWalk(IndexWorkArea& work) {
  int32_t data = 0;
  int16_t status = 0;
  IndexFind(kBeforeSmallestKey, work, data, status);
  return status == kIndexAbsent ? kIndexOk : status;
}

namespace {

// A run that holds keys not yet taken, read once the last is used up: false
// when none is left (status tells why).
bool KeysAtHand(KeyStream& stream, int16_t& status) {
  if (stream.at < stream.run.size()) return true;
  // A run that ended short (at the end, or on a failure) has no run after it.
  stream.at = 0;
  stream.run.clear();
  if (stream.status == kIndexOk) IndexNextRun(stream.run, stream.work, stream.status);
  if (!stream.run.empty()) return true;
  status = stream.status;
  return false;
}

// Whether a key follows the one before it (none before the first).
bool Ascends(const std::string& before, const std::string& key) {
  return before.empty() || before < key;
}

}  // namespace

bool NextKey(KeyStream& stream, const WalkKey& before, WalkKey& next, int16_t& status) {
  if (!KeysAtHand(stream, status)) return false;
  IndexEntryCopy& entry = stream.run[stream.at++];
  next.key.swap(entry.key);
  next.key.resize(kIndexKeyLength);
  next.data = entry.data;
  if (!Ascends(before.key, next.key)) {
    status = kIndexIoError;
    return false;
  }
  return true;
}

int16_t CollectKeyData(IndexWorkArea& work, std::vector<int32_t>& data,
                       std::vector<bool>& crc_shared) {
  data.clear();
  crc_shared.clear();
  int16_t status = StartKeyWalk(work);
  if (status != kIndexOk) return status;
  KeyStream stream(work);
  std::string before;  // the last key of the run before
  while (KeysAtHand(stream, status)) {
    for (; stream.at < stream.run.size(); ++stream.at) {
      std::string& key = stream.run[stream.at].key;
      key.resize(kIndexKeyLength);
      const std::string& previous = stream.at == 0 ? before : stream.run[stream.at - 1].key;
      if (!Ascends(previous, key)) return kIndexIoError;
      bool shared =
          !previous.empty() && previous.compare(0, kCrcTextLength, key, 0, kCrcTextLength) == 0;
      if (shared) crc_shared.back() = true;
      crc_shared.push_back(shared);
      data.push_back(stream.run[stream.at].data);
    }
    before.swap(stream.run.back().key);
  }
  return status == kIndexAbsent ? kIndexOk : status;
}
