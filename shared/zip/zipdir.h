// The ZIP member directory reader: what a ZIP archive holds, learnt from its
// local file headers without decompressing anything.
//
// ReadMemberDirectory walks the archive's local headers from offset 0 and
// appends one member entry per header to a member table: the name exactly as
// stored (directory part, "/" and every byte kept), the CRC-32 as CRC text, the
// DOS date as date text, and the caller's archive label. Before the first
// header the file is probed in steps of 4 bytes from offset 0; after a header
// the first non-header (normally the central directory) ends the walk. A table
// holds at most kMaxMembers entries; the walk stops when it is full.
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
// both from the central directory entry for that header's offset (the central
// directory is read at most once per walk, and only when a header needs it;
// bytes before the archive that its offsets leave out, a self-extracting stub,
// are allowed for), and goes on at the next local header after the data
// descriptor. Without a
// matching central directory entry the data descriptor is found by scanning
// forward for one whose recorded size equals its distance from the data start.
// An archive whose headers carry their sizes is walked without reading the
// central directory at all.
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
#include <string>
#include <vector>

// A member table holds entries 0 to 800.
constexpr int kMaxMembers = 801;

struct MemberEntry {
  std::string name;       // as stored, with its directory part
  std::string crc_text;   // 8 upper-case hex digits, "00000000" for CRC 0
  std::string date_text;  // MMDDYY
  std::string label;      // the archive label the caller gave the walk
};

struct MemberTable {
  std::vector<MemberEntry> entries = std::vector<MemberEntry>(kMaxMembers);
  int16_t next_free = 0;  // the number the next entry gets
};

// Empties every entry and sets the next free number back to 0.
void ClearMemberTable(MemberTable& table);

// Appends the archive's members to the table from table.next_free on, stopping
// when the table holds kMaxMembers entries, and updates table.next_free. The
// archive is opened for reading, deny-none when sharing is set, compatibility
// mode otherwise. Returns 0, or the DOS error code when the archive cannot be
// opened or a read of it fails (the entries read before a failed read stay in
// the table). An archive without a recognisable header is no error: it adds no
// entries.
int16_t ReadMemberDirectory(const std::string& archive, bool sharing, const std::string& label,
                            MemberTable& table);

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
