// The ZIP member directory reader: what a ZIP archive holds, learnt from its
// local file headers without decompressing anything. The builder, the advert
// builder, the upload tester and the host adapter all read archives through
// it, so that they agree on every member, its name and its place.
//
// ReadMemberDirectory walks the archive's local headers from the first one on
// and appends one member entry per header to a member table: the name exactly
// as stored (directory part, "/" and every byte kept), the CRC-32 as CRC text,
// the DOS date as date text, the caller's archive label, and the offset of the
// header in the file. After a header the first non-header (normally the
// central directory) ends the walk.
//
// Where the walk starts: at offset 0 when a local header stands there (no
// central directory is read then). Bytes before the archive (a
// self-extracting stub of any length, or a program the archive was appended
// to) are passed over through the central directory: the walk starts at the
// lowest local header offset the directory names, allowing for a stub that the
// offsets do not count. Without a usable directory the file is scanned byte by
// byte for the first local header.
//
// What the walk reads of a local header (little-endian; only the fixed part
// and the name; zipformat.h has the whole record):
//   offset width field
//   0      4     signature 50 4B 03 04
//   6      2     general purpose flags (bit 3: sizes deferred to a data descriptor)
//   12     2     last modification date (DOS date word)
//   14     4     CRC-32
//   18     4     compressed size (FFFFFFFFh: 64-bit size in the ZIP64 extra field)
//   22     4     uncompressed size
//   26     2     name length n
//   28     2     extra field length e
//   30     n     name, then e extra field bytes, then the compressed data
//
// A header with flag bit 3 carries no usable CRC or size: the walk then takes
// both from the central directory entry for that header's offset, and goes on
// at the next local header after the data descriptor. Without a matching
// central directory entry the data descriptor is found by scanning forward for
// one whose recorded size equals its distance from the data start.
//
// Every member must be looked at: after the walk, every local header the
// central directory names must have been walked, and the walk must have ended
// at the central directory, an end record or the end of the file. Otherwise
// (damage, truncation, a directory naming members the headers hide, more
// members than a table holds) the reading says it is incomplete, and the
// caller fails closed. The central directory is read once per walk.
//
// Nothing read from the archive is trusted: every offset and size is checked
// against the file size in 64-bit arithmetic before it is used, so a truncated
// or damaged archive ends the walk early, never makes it read past the end,
// loop or crash. A member is listed only when its header, name and data lie
// wholly within the file; an incomplete last member is left out.
//
// The file is read in blocks of up to 64 KiB from the piece the walk needs on,
// and the pieces that follow are served from the block: an archive of small
// members costs a read or two in all. After a jump over a large member only
// 4 KiB are read, so the data of large members is still not read through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using DosHandle = int;          // a handle of the DOS services layer (dosserv.h)
enum class DosShare : uint8_t;  // a sharing mode of an open (dosserv.h)

// A member table holds at most kMaxMembers entries, and at most
// kMaxTableTextBytes of names and labels in all: far beyond ZIP's own 65,535
// entries, yet a bound on what an archive's stated counts and name lengths can
// make a program hold in memory (some 300 MiB at the worst).
constexpr int32_t kMaxMembers = 1 << 20;
constexpr uint64_t kMaxTableTextBytes = uint64_t{256} << 20;

struct MemberEntry {
  std::string name;       // as stored, with its directory part
  std::string crc_text;   // 8 upper-case hex digits, "00000000" for CRC 0
  std::string date_text;  // MMDDYY
  std::string label;      // the archive label the caller gave the walk
  uint64_t offset = 0;    // where its local header starts in its own archive
  // False for data whose CRC the archive does not give (CRC 0 with a size:
  // WinZip's AES encryption stores none): such a member cannot be looked up.
  bool crc_known = true;
};

// Entries 0 to next_free - 1 are filled; the vector keeps the room (and the
// strings' buffers) of entries emptied by EmptyMemberTable for the next walk.
struct MemberTable {
  std::vector<MemberEntry> entries;
  int32_t next_free = 0;    // the number the next entry gets
  uint64_t text_bytes = 0;  // names and labels of the filled entries
  bool overflowed = false;  // a walk stopped at the table's bound
};

// Empties every entry, gives its memory back and sets the next free number to 0.
void ClearMemberTable(MemberTable& table);

// Sets the next free number back to 0, keeping the entries' memory for reuse.
void EmptyMemberTable(MemberTable& table);

// What one walk found.
struct DirectoryReading {
  int16_t error = 0;     // DOS error code of the open or a failed read, else 0
  bool zip = false;      // a local header or an end of central directory was found
  bool complete = true;  // every member the archive holds was listed
};

// How an archive is opened to be read: for reading, deny-none when sharing is
// set, compatibility mode otherwise (a read-ahead of archives opens them so
// too).
DosShare ArchiveShare(bool sharing);

// Appends the archive's members to the table from table.next_free on and
// updates table.next_free. The archive is opened for reading, deny-none when
// sharing is set, compatibility mode otherwise. A file without a recognisable
// header or end record is no error: it adds no entries and is not zip. When
// the table's bound stops the walk, overflowed is set and the reading is
// incomplete. On a failed read the entries read before it stay in the table.
// An archive the services layer has read ahead (DosStartReadingAhead) is
// walked in memory instead, with the same outcome.
DirectoryReading ReadMemberDirectory(const std::string& archive, bool sharing,
                                     const std::string& label, MemberTable& table);

// The same walk over an archive held in memory (a nested archive extracted
// there): error is always 0, and nothing is opened.
DirectoryReading ReadMemberDirectoryInMemory(const std::vector<uint8_t>& archive,
                                             const std::string& label, MemberTable& table);

// One entry of a central directory: where its local header stands in the file
// (bytes before the archive that the offsets do not count allowed for), its
// stored name, its CRC-32 and its two sizes (ZIP64 values taken where the
// entry defers to them; an entry whose ZIP64 values are missing has
// local_offset UINT64_MAX and the 32-bit fields as stored).
struct CentralPlace {
  uint64_t local_offset = 0;
  std::string name;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;    // the member's bytes in the archive
  uint64_t uncompressed_size = 0;  // what it unpacks to
};

// The central directory of an archive, entries in directory order.
struct CentralListing {
  bool found = false;      // an end record led to a central directory
  bool complete = true;    // every entry was read: the reader's bounds did not stop it
  uint64_t shift = 0;      // bytes before the archive that the stated offsets leave out
  uint64_t file_size = 0;  // the archive file's size
  std::vector<CentralPlace> entries;
};

// Reads the archive's central directory. Returns 0, or the DOS error code of
// the open or a failed read; an archive without a directory is no error (found
// stays false).
int16_t ReadCentralListing(const std::string& archive, bool sharing, CentralListing& listing);

// The same for an archive open on handle, size bytes long; the handle stays
// open.
int16_t ReadCentralListingOf(DosHandle handle, int64_t size, CentralListing& listing);

// An entry of a central directory as a visit sees it: its stored name where it
// was read (valid only during the visit), its CRC-32 and its two sizes (as a
// CentralPlace gives them).
struct CentralEntryView {
  std::string_view name;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

// What a visit of a central directory found: found and complete as a
// CentralListing says them.
struct CentralVisitEnd {
  bool found = false;
  bool complete = true;
};

// Visits the entries of the central directory of an archive open on handle,
// size bytes long, in directory order, for a reader that wants neither where
// their local headers stand nor their names kept; the handle stays open.
// Returns 0, or the DOS error code of a failed read.
using CentralVisit = std::function<void(const CentralEntryView& entry)>;
int16_t VisitCentralDirectory(DosHandle handle, int64_t size, const CentralVisit& visit,
                              CentralVisitEnd& end);

// Lowers (or restores) the two bounds of every table, for tests.
void SetMemberTableBoundsForTest(int32_t entries, uint64_t text_bytes);

// "00001A2B" for 0x1A2B: upper-case hex, padded on the left with "0" to 8.
std::string CrcText(uint32_t crc);

// MMDDYY from a DOS date word (bits 0-4 day, 5-8 month, 9-15 years since
// 1980); invalid dates are not checked (month 0 gives "00").
std::string DateText(uint16_t dos_date);

// How many bytes of archives the walks have asked for since the program
// started: headers, names, probes, and where needed directory entries and data
// descriptors.
uint64_t ZipBytesReadForTest();

// How many bytes the walks have read from the files themselves: what they
// asked for and the blocks read ahead of it; and in how many reads.
uint64_t ZipBytesFetchedForTest();
uint64_t ZipReadsForTest();
