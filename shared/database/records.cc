#include "records.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "coding.h"
#include "dostext.h"
#include "safepoint.h"

const char kNoCrcText[] = "00000000";

namespace {

constexpr int64_t kLargestPathPosition = INT32_MAX;

int16_t WriteAll(DosHandle handle, uint64_t offset, const void* bytes, uint32_t count) {
  uint32_t written = 0;
  int16_t error = DosWriteAt(handle, offset, bytes, count, written);
  if (error != 0) return error;
  return written == count ? 0 : kDosDiskFull;
}

// The record number that the file's length gives, as the DOS programs computed
// it: length / 38 + 1, rounded to the nearest integer.
int32_t NextRecordNumber(int64_t length) {
  return static_cast<int32_t>(std::nearbyint(static_cast<double>(length) / kRecordSize + 1.0));
}

void FitField(uint8_t* field, const std::string& text, size_t width) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace

std::string RecordNameField(const std::string& name) {
  std::string field = name.substr(0, kRecordNameLength);
  field.resize(kRecordNameLength, ' ');
  return field;
}

namespace {

int16_t TakeLengths(DatabaseFiles& files, RecordAppends& appends) {
  if (appends.lengths_taken) return 0;
  int16_t error = DosFileSize(files.paths, appends.paths_length);
  if (error == 0) error = DosFileSize(files.records, appends.records_length);
  if (error != 0) return error;
  appends.labels_at = appends.paths_length;
  appends.records_at = appends.records_length;
  appends.lengths_taken = true;
  return 0;
}

}  // namespace

int16_t GatherMemberRecord(DatabaseFiles& files, RecordAppends& appends,
                           const std::string& crc_text, const std::string& name,
                           const std::string& member_date, const std::string& archive_date,
                           const std::string& label, int32_t& record_number) {
  std::string stored_label = TrimTrailingBlanks(label);
  int16_t error = TakeLengths(files, appends);
  if (error != 0) return error;
  int64_t path_length = appends.paths_length;
  // Positions are signed 32-bit on disk: a label must lie wholly below 2 GiB.
  if (path_length + 1 + static_cast<int64_t>(stored_label.size()) > kLargestPathPosition ||
      stored_label.size() > INT16_MAX) {
    return kRecordsDatabaseFull;
  }
  int32_t number = NextRecordNumber(appends.records_length);
  if (number < 1) return kRecordsDatabaseFull;
  int64_t record_at = static_cast<int64_t>(number - 1) * kRecordSize;
  // A record file whose length is no multiple of 38 (a damaged one) has its
  // first new record start inside its last bytes: the records gathered are
  // always one run, so such a record begins a run of its own.
  if (!appends.records.empty() &&
      record_at != appends.records_at + static_cast<int64_t>(appends.records.size())) {
    error = FlushMemberRecords(files, appends);
    if (error != 0) return error;
  }
  if (appends.records.empty()) appends.records_at = record_at;

  uint8_t record[kRecordSize];
  FitField(record, crc_text, 8);
  FitField(record + 8, name, kRecordNameLength);
  FitField(record + 20, member_date, 6);
  FitField(record + 26, archive_date, 6);
  EncodeFixed32(record + 32, static_cast<uint32_t>(path_length + 1));
  EncodeFixed16(record + 36, static_cast<uint16_t>(stored_label.size()));

  appends.labels += stored_label;
  appends.paths_length += static_cast<int64_t>(stored_label.size());
  appends.records.append(reinterpret_cast<const char*>(record), kRecordSize);
  appends.records_length = std::max(appends.records_length, record_at + kRecordSize);
  record_number = number;
  return 0;
}

namespace {

// A write that failed part-way (a full disk) is cut back to where it began,
// so that no torn label or record is left at a file's end.
int16_t AppendWhole(DosHandle handle, int64_t at, const std::string& bytes) {
  int16_t error = WriteAll(handle, static_cast<uint64_t>(at), bytes.data(),
                           static_cast<uint32_t>(bytes.size()));
  if (error != 0) DosSetFileSize(handle, at);
  return error;
}

}  // namespace

int16_t FlushMemberRecords(DatabaseFiles& files, RecordAppends& appends) {
  SafePointScope whole;  // a polite signal waits until the records and their labels are written
  int16_t error = AppendWhole(files.paths, appends.labels_at, appends.labels);
  if (error != 0) return error;
  int64_t labels_began = appends.labels_at;
  appends.labels_at += static_cast<int64_t>(appends.labels.size());
  appends.labels.clear();
  if (appends.records.empty()) return 0;
  error = AppendWhole(files.records, appends.records_at, appends.records);
  if (error != 0) {
    DosSetFileSize(files.paths, labels_began);  // labels of records never written
    return error;
  }
  appends.records_at += static_cast<int64_t>(appends.records.size());
  appends.records.clear();
  return 0;
}

int16_t DropRecordsAfter(DatabaseFiles& files, RecordAppends& appends, int32_t last_kept,
                         int64_t labels_end) {
  SafePointScope whole;  // both files are cut back together
  int64_t records_end = static_cast<int64_t>(last_kept) * kRecordSize;
  int16_t error = DosSetFileSize(files.paths, labels_end);
  if (error == 0) error = DosSetFileSize(files.records, records_end);
  if (error != 0) return error;
  appends = RecordAppends();
  return 0;
}

int16_t AddMemberRecord(DatabaseFiles& files, const std::string& crc_text, const std::string& name,
                        const std::string& member_date, const std::string& archive_date,
                        const std::string& label, int32_t& record_number) {
  RecordAppends appends;
  int32_t number = 0;
  int16_t error =
      GatherMemberRecord(files, appends, crc_text, name, member_date, archive_date, label, number);
  if (error == 0) error = FlushMemberRecords(files, appends);
  if (error == 0) record_number = number;
  return error;
}

int16_t ReadMemberRecord(DatabaseFiles& files, int32_t number, MemberRecord& record,
                         std::string& label) {
  record = MemberRecord();
  label.clear();
  if (number < 1) return kDosGeneralFailure;
  uint8_t bytes[kRecordSize];
  uint32_t got = 0;
  int16_t error = DosReadAt(files.records, static_cast<uint64_t>(number - 1) * kRecordSize, bytes,
                            kRecordSize, got);
  if (error != 0) return error;
  if (got != kRecordSize) return kDosGeneralFailure;
  const char* text = reinterpret_cast<const char*>(bytes);
  record.crc_text.assign(text, 8);
  record.name.assign(text + 8, kRecordNameLength);
  record.member_date.assign(text + 20, 6);
  record.archive_date.assign(text + 26, 6);
  record.path_position = static_cast<int32_t>(DecodeFixed32(bytes + 32));
  record.path_length = static_cast<int16_t>(DecodeFixed16(bytes + 36));
  if (record.path_position < 1 || record.path_length < 0) return kDosGeneralFailure;
  label.resize(static_cast<size_t>(record.path_length));
  error = DosReadAt(files.paths, static_cast<uint64_t>(record.path_position - 1), label.data(),
                    static_cast<uint32_t>(label.size()), got);
  if (error != 0) {
    label.clear();
    return error;
  }
  label.resize(got);
  return got == static_cast<uint32_t>(record.path_length) ? 0 : kDosGeneralFailure;
}

std::string RecordErrorName(int16_t error) {
  if (error == kRecordsDatabaseFull) return "Database full";
  if (error == kDosDiskFull) return "Disk full";
  return DosErrorName(error);
}
