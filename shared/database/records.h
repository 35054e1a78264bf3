// The member record file KIVO.DAT and the path file KIVO.PTH, which hold what is
// known about every indexed member beside its key in KIVO.NDX.
//
// KIVO.DAT: records of exactly 38 bytes, no header, no gaps; record r (from 1)
// at byte (r - 1) x 38:
//   offset width field
//     0     8   CRC text, 8 upper-case hexadecimal digits
//     8    12   member name: its first 12 characters, blank-padded
//    20     6   member date, MMDDYY
//    26     6   archive date, MMDDYY
//    32     4   path position: 1 + byte offset of the label in KIVO.PTH (signed)
//    36     2   path length (signed)
// KIVO.PTH: archive labels laid end to end, no separators; each record has its
// own copy of its label, trailing blanks removed.
//
// A record is written before its key, so the key's data always names a record
// that exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dosserv.h"

// The CRC text of CRC 0 (directories and empty files): no record or key is ever
// written for it.
extern const char kNoCrcText[];  // "00000000"

// The record's fields, each after the one before it.
constexpr int kRecordCrcOffset = 0;
constexpr int kRecordCrcLength = 8;
constexpr int kRecordNameOffset = kRecordCrcOffset + kRecordCrcLength;
constexpr int kRecordNameLength = 12;
constexpr int kRecordDateLength = 6;  // MMDDYY
constexpr int kRecordMemberDateOffset = kRecordNameOffset + kRecordNameLength;
constexpr int kRecordArchiveDateOffset = kRecordMemberDateOffset + kRecordDateLength;
constexpr int kRecordPathPositionOffset = kRecordArchiveDateOffset + kRecordDateLength;
constexpr int kRecordPathLengthOffset = kRecordPathPositionOffset + 4;
constexpr int kRecordSize = kRecordPathLengthOffset + 2;
static_assert(kRecordMemberDateOffset == 20 && kRecordPathPositionOffset == 32);
static_assert(kRecordSize == 38);

// Returned when a label would start beyond what a signed 32-bit path position
// can name: the database is full.
constexpr int16_t kRecordsDatabaseFull = 1000;

struct MemberRecord {
  std::string crc_text;      // 8 characters
  std::string name;          // 12 characters, blank-padded
  std::string member_date;   // MMDDYY
  std::string archive_date;  // MMDDYY
  int32_t path_position = 0;
  int16_t path_length = 0;
};

struct DatabaseFiles {
  DosHandle records = kNoHandle;  // KIVO.DAT
  DosHandle paths = kNoHandle;    // KIVO.PTH
};

// Writes a member's label at the end of KIVO.PTH, then its record at the end of
// KIVO.DAT; record_number receives the new record's number. Returns 0, a DOS
// error (39 when the disk took fewer bytes than written), or
// kRecordsDatabaseFull.
int16_t AddMemberRecord(DatabaseFiles& files, const std::string& crc_text, const std::string& name,
                        const std::string& member_date, const std::string& archive_date,
                        const std::string& label, int32_t& record_number);

// Appends gathered in memory, for a writer that holds both files for itself
// (the builder: exclusively, and under the writer lock, for its whole run):
// the two lengths are taken once, each member's label and record are laid
// after what is gathered, and FlushMemberRecords writes them, the labels in
// one write to KIVO.PTH and then the records in one write to KIVO.DAT. The
// bytes are those that AddMemberRecord member by member would write. A key
// may name a gathered record only once it is flushed.
struct RecordAppends {
  bool lengths_taken = false;
  int64_t paths_length = 0;    // KIVO.PTH as it will be, gathered labels included
  int64_t records_length = 0;  // KIVO.DAT likewise
  int64_t labels_at = 0;       // where the gathered labels go
  int64_t records_at = 0;      // where the gathered records go
  std::string labels;
  std::string records;
};

// One member's label and record, gathered as one unit: nothing of a member is
// gathered when it fails. The errors of AddMemberRecord.
int16_t GatherMemberRecord(DatabaseFiles& files, RecordAppends& appends,
                           const std::string& crc_text, const std::string& name,
                           const std::string& member_date, const std::string& archive_date,
                           const std::string& label, int32_t& record_number);

// Writes what is gathered; returns 0 or the error of the write that failed.
int16_t FlushMemberRecords(DatabaseFiles& files, RecordAppends& appends);

// Takes back the flushed records numbered after last_kept and the labels from
// labels_end on, leaving the files as they were after that record was added
// (a writer that stops there leaves what writing member by member would).
int16_t DropRecordsAfter(DatabaseFiles& files, RecordAppends& appends, int32_t last_kept,
                         int64_t labels_end);

// Reads record number and its label. A record or label outside the files (a
// damaged database) gives kDosGeneralFailure, with what could be read.
int16_t ReadMemberRecord(DatabaseFiles& files, int32_t number, MemberRecord& record,
                         std::string& label);

// What ReadMemberRecord gives for one member: its record, its label, the error.
struct MemberRead {
  MemberRecord record;
  std::string label;
  int16_t error = 0;
};

struct MemberReads {
  std::vector<MemberRead> members;  // one for each number, in the order given
  std::vector<uint8_t> chunk;       // the buffer of the reads, kept between calls
};

// Reads many members at once, for a reader that wants scattered records (the
// duplicate reporter): for each number what ReadMemberRecord would give, but
// the records and then the labels taken in file order, nearby ones in one
// large read: a read costs the kernel more than copying the bytes between
// two records close together. Meant for files that nobody writes meanwhile.
void ReadMemberRecords(DatabaseFiles& files, const std::vector<int32_t>& numbers,
                       MemberReads& reads);

// A record's text fields where they stand in what was read of KIVO.DAT.
struct MemberRecordView {
  std::string_view crc_text;      // 8 characters
  std::string_view name;          // 12 characters, blank-padded
  std::string_view member_date;   // MMDDYY
  std::string_view archive_date;  // MMDDYY
};

// Reads the records whose numbers are wanted (wanted[r] for record r; entry 0
// is not used) with their labels, for a reader that wants most of them (the
// area report): both files are read through in file order, in pieces of
// about 600 KiB and 1 MiB, instead of a read for each record. visit(number,
// record, label) is called for each in ascending order; the record and the
// label are valid only during the call. A record or label outside the files,
// or one whose read fails, is not visited: it is counted in unreadable.
using WantedRecordVisit =
    std::function<void(int32_t number, const MemberRecordView& record, std::string_view label)>;
void ReadWantedMemberRecords(DatabaseFiles& files, const std::vector<bool>& wanted,
                             const WantedRecordVisit& visit, int64_t& unreadable);

// The report name of an AddMemberRecord failure ("Database full", "Disk full").
std::string RecordErrorName(int16_t error);

// The name field: the first 12 characters, blank-padded.
std::string RecordNameField(const std::string& name);
