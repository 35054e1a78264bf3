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
  FitField(record + kRecordCrcOffset, crc_text, kRecordCrcLength);
  FitField(record + kRecordNameOffset, name, kRecordNameLength);
  FitField(record + kRecordMemberDateOffset, member_date, kRecordDateLength);
  FitField(record + kRecordArchiveDateOffset, archive_date, kRecordDateLength);
  EncodeFixed32(record + kRecordPathPositionOffset, static_cast<uint32_t>(path_length + 1));
  EncodeFixed16(record + kRecordPathLengthOffset, static_cast<uint16_t>(stored_label.size()));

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

namespace {

// Takes a record's fields from its 38 bytes; kDosGeneralFailure when the label
// it names cannot be in the path file (a damaged record).
int16_t DecodeMemberRecord(const uint8_t* bytes, MemberRecord& record) {
  const char* text = reinterpret_cast<const char*>(bytes);
  record.crc_text.assign(text + kRecordCrcOffset, kRecordCrcLength);
  record.name.assign(text + kRecordNameOffset, kRecordNameLength);
  record.member_date.assign(text + kRecordMemberDateOffset, kRecordDateLength);
  record.archive_date.assign(text + kRecordArchiveDateOffset, kRecordDateLength);
  record.path_position = static_cast<int32_t>(DecodeFixed32(bytes + kRecordPathPositionOffset));
  record.path_length = static_cast<int16_t>(DecodeFixed16(bytes + kRecordPathLengthOffset));
  return record.path_position < 1 || record.path_length < 0 ? kDosGeneralFailure : 0;
}

// Reads the label a decoded record names, keeping what could be read of it.
int16_t ReadLabel(DatabaseFiles& files, const MemberRecord& record, std::string& label) {
  label.resize(static_cast<size_t>(record.path_length));
  uint32_t got = 0;
  int16_t error = DosReadAt(files.paths, static_cast<uint64_t>(record.path_position - 1),
                            label.data(), static_cast<uint32_t>(label.size()), got);
  if (error != 0) {
    label.clear();
    return error;
  }
  label.resize(got);
  return got == static_cast<uint32_t>(record.path_length) ? 0 : kDosGeneralFailure;
}

}  // namespace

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
  error = DecodeMemberRecord(bytes, record);
  if (error != 0) return error;
  return ReadLabel(files, record, label);
}

namespace {

// Two wanted pieces of a file this close together are taken in one read: a
// read costs the kernel about as much as copying this many bytes.
constexpr uint64_t kJoinGap = 4096;
// The most one read that joins pieces takes.
constexpr uint64_t kLargestJoinedRead = 256 * 1024;

// A wanted piece of a file, for one member of a batch.
struct Piece {
  uint64_t at = 0;
  uint32_t length = 0;
  size_t member = 0;
};

// Reads the pieces, in file order, a run of nearby ones at a time. Each piece
// is handed what of it the file holds (deliver(piece, bytes, count)); the
// pieces of a run whose read fails are handed to failed(piece).
template <typename Deliver, typename Failed>
void ReadPieces(DosHandle handle, std::vector<Piece>& pieces, std::vector<uint8_t>& chunk,
                Deliver deliver, Failed failed) {
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.at < b.at; });
  for (size_t first = 0; first < pieces.size();) {
    uint64_t start = pieces[first].at;
    uint64_t end = start + pieces[first].length;
    size_t last = first + 1;
    for (; last < pieces.size(); ++last) {
      uint64_t piece_end = std::max(end, pieces[last].at + pieces[last].length);
      if (pieces[last].at > end + kJoinGap || piece_end - start > kLargestJoinedRead) break;
      end = piece_end;
    }
    chunk.resize(static_cast<size_t>(end - start));
    uint32_t got = 0;
    bool read =
        DosReadAt(handle, start, chunk.data(), static_cast<uint32_t>(chunk.size()), got) == kDosOk;
    for (size_t i = first; i < last; ++i) {
      const Piece& piece = pieces[i];
      if (!read) {
        failed(piece);
        continue;
      }
      uint64_t held = start + got > piece.at ? start + got - piece.at : 0;
      deliver(piece, chunk.data() + (piece.at - start),
              static_cast<uint32_t>(std::min<uint64_t>(held, piece.length)));
    }
    first = last;
  }
}

}  // namespace

void ReadMemberRecords(DatabaseFiles& files, const std::vector<int32_t>& numbers,
                       MemberReads& reads) {
  reads.members.resize(numbers.size());
  std::vector<Piece> pieces;
  for (size_t i = 0; i < numbers.size(); ++i) {
    MemberRead& member = reads.members[i];
    member.record = MemberRecord();
    member.label.clear();
    member.error = kDosGeneralFailure;
    if (numbers[i] < 1) continue;
    pieces.push_back({static_cast<uint64_t>(numbers[i] - 1) * kRecordSize, kRecordSize, i});
  }
  // Members whose record names a label, once their records are read.
  std::vector<Piece> labels;
  ReadPieces(
      files.records, pieces, reads.chunk,
      [&](const Piece& piece, const uint8_t* bytes, uint32_t count) {
        MemberRead& member = reads.members[piece.member];
        if (count != kRecordSize) return;
        member.error = DecodeMemberRecord(bytes, member.record);
        if (member.error != 0) return;
        const MemberRecord& record = member.record;
        labels.push_back({static_cast<uint64_t>(record.path_position - 1),
                          static_cast<uint32_t>(record.path_length), piece.member});
      },
      [&](const Piece& piece) {
        MemberRead& member = reads.members[piece.member];
        member.error = ReadMemberRecord(files, numbers[piece.member], member.record, member.label);
      });
  pieces.swap(labels);
  ReadPieces(
      files.paths, pieces, reads.chunk,
      [&](const Piece& piece, const uint8_t* bytes, uint32_t count) {
        MemberRead& member = reads.members[piece.member];
        member.label.assign(reinterpret_cast<const char*>(bytes), count);
        member.error = count == piece.length ? 0 : kDosGeneralFailure;
      },
      [&](const Piece& piece) {
        MemberRead& member = reads.members[piece.member];
        member.error = ReadLabel(files, member.record, member.label);
      });
}

namespace {

constexpr size_t kWantedRecordsAtOnce = 16384;
constexpr uint32_t kLabelWindowSize = 1 << 20;

// A window over the path file, moved on as the labels asked for pass it.
class LabelWindow {
 public:
  explicit LabelWindow(DosHandle paths) : paths_(paths) {}

  // The label at path_position (from 1), or false when it cannot be read
  // whole.
  bool Label(int32_t path_position, int16_t path_length, std::string_view& label) {
    auto at = static_cast<uint64_t>(path_position - 1);
    auto length = static_cast<uint32_t>(path_length);
    if (at < start_ || at + length > start_ + bytes_.size()) {
      bytes_.resize(std::max(kLabelWindowSize, length));
      uint32_t got = 0;
      if (DosReadAt(paths_, at, bytes_.data(), static_cast<uint32_t>(bytes_.size()), got) != 0) {
        got = 0;
      }
      bytes_.resize(got);
      start_ = at;
      if (got < length) return false;
    }
    label = std::string_view(bytes_.data() + (at - start_), length);
    return true;
  }

 private:
  DosHandle paths_;
  uint64_t start_ = 0;
  std::vector<char> bytes_;
};

}  // namespace

void ReadWantedMemberRecords(DatabaseFiles& files, const std::vector<bool>& wanted,
                             const WantedRecordVisit& visit, int64_t& unreadable) {
  std::vector<uint8_t> chunk(kWantedRecordsAtOnce * kRecordSize);
  LabelWindow labels(files.paths);
  auto field = [](const uint8_t* bytes, int offset, int length) {
    return std::string_view(reinterpret_cast<const char*>(bytes) + offset,
                            static_cast<size_t>(length));
  };
  for (size_t first = 1; first < wanted.size(); first += kWantedRecordsAtOnce) {
    size_t count = std::min(kWantedRecordsAtOnce, wanted.size() - first);
    if (std::find(wanted.begin() + static_cast<std::ptrdiff_t>(first),
                  wanted.begin() + static_cast<std::ptrdiff_t>(first + count),
                  true) == wanted.begin() + static_cast<std::ptrdiff_t>(first + count)) {
      continue;
    }
    uint32_t got = 0;
    if (DosReadAt(files.records, (first - 1) * kRecordSize, chunk.data(),
                  static_cast<uint32_t>(count * kRecordSize), got) != 0) {
      got = 0;
    }
    for (size_t i = 0; i < count; ++i) {
      if (!wanted[first + i]) continue;
      const uint8_t* bytes = &chunk[i * kRecordSize];
      std::string_view label;
      // As DecodeMemberRecord checks a record.
      auto position = static_cast<int32_t>(DecodeFixed32(bytes + kRecordPathPositionOffset));
      auto length = static_cast<int16_t>(DecodeFixed16(bytes + kRecordPathLengthOffset));
      if ((i + 1) * kRecordSize > got || position < 1 || length < 0 ||
          !labels.Label(position, length, label)) {
        unreadable += 1;
        continue;
      }
      MemberRecordView record{field(bytes, kRecordCrcOffset, kRecordCrcLength),
                              field(bytes, kRecordNameOffset, kRecordNameLength),
                              field(bytes, kRecordMemberDateOffset, kRecordDateLength),
                              field(bytes, kRecordArchiveDateOffset, kRecordDateLength)};
      visit(static_cast<int32_t>(first + i), record, label);
    }
  }
}

std::string RecordErrorName(int16_t error) {
  if (error == kRecordsDatabaseFull) return "Database full";
  if (error == kDosDiskFull) return "Disk full";
  return DosErrorName(error);
}
