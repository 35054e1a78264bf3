#include "keywalk.h"

const char kBeforeSmallestKey[] = "000000000000";

int16_t StartKeyWalk(IndexWorkArea& work) {
  int32_t data = 0;
  int16_t status = 0;
  IndexFind(kBeforeSmallestKey, work, data, status);
  return status == kIndexAbsent ? kIndexOk : status;
}

bool NextKey(KeyStream& stream, const WalkKey& before, WalkKey& next, int16_t& status) {
  if (stream.at == stream.run.size()) {
    // A run that ended short (at the end, or on a failure) has no run after it.
    stream.at = 0;
    stream.run.clear();
    if (stream.status == kIndexOk) IndexNextRun(stream.run, stream.work, stream.status);
    if (stream.run.empty()) {
      status = stream.status;
      return false;
    }
  }
  IndexEntryCopy& entry = stream.run[stream.at++];
  next.key.swap(entry.key);
  next.key.resize(kIndexKeyLength);
  next.data = entry.data;
  if (!before.key.empty() && next.key <= before.key) {
    status = kIndexIoError;
    return false;
  }
  return true;
}
