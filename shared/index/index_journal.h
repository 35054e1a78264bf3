// The record of an index operation in progress, kept in a small file of its own
// beside the index (the index's name followed by ".JNL"), never inside the
// index itself. Every insert and deletion that writes is recorded there before
// its first write, the operations of one write included: a write can be cut
// short (a full disk, a file-size limit, a kill between two pages of a node),
// and a node cut short loses keys for good unless someone knows its bytes.
//
// An operation computes all its writes first, in an order that keeps every key
// reachable from the root between any two of them (index_plan.cc), stores the
// record (for every write the bytes it puts and the bytes it replaces), marks
// it in progress, and makes the writes; the record goes on saying in progress
// until the next operation's replaces it (making the writes of a whole
// operation again changes nothing). A write that fails or goes part-way is
// undone at once by the program that made it: the replaced bytes are put back,
// the file is cut back to its old end, and the record says done; only when
// that fails too does it stay in progress, and the program writes nothing
// more. A program stopped in between leaves it in progress: the next writer,
// once it holds the writer lock, makes the recorded writes again
// (RepairIndex). Each write puts whole bytes at a fixed place, so making it
// twice does no harm.
//
// The record is the index's own. It is created only where nothing stands (no
// link followed, no file someone else made written into), and it names its
// index: by the index file's number on its file system (its inode number, the
// same from every machine that mounts the database, unlike a device number)
// and by the index's header before the operation, whose end of file is the
// index's length then. The repair makes a record's writes only when the record
// is an ordinary file with one link, its index is that very file, the header
// the index holds is one the operation started from or wrote, the file is no
// shorter than it was and no longer than the writes make it, every write is
// the header or a whole node inside the index or among the nodes the operation
// took from its end, and every byte of the index in the places it writes is
// one the operation replaced or put there. Anything else standing under the
// record's name is set aside (renamed NAME.JNL.1, .2, ... with a line on
// standard error), never replayed; a record that says done is removed.
//
// Record file layout (little-endian):
//   offset width field
//   0      4     "KIVJ"
//   4      u32   1 while the operation may be in progress, 0 once it is undone
//   8      u32   length of the body that follows the 32-byte head
//   12     u32   number of writes
//   16     u64   the index file's number on its file system
//   24     u64   checksum of what the record makes (below)
//   32     16    body: the index header before the operation
//   48     ...   body: each write as u32 file offset, u32 length, the bytes it
//                puts, then, where it lies inside the index's old end of file,
//                the bytes it replaces
// The checksum is FNV-1a over 8-byte little-endian words in four lanes, folded
// with the length, of: the header before, each write's offset, length and the
// bytes it puts, then head bytes 8 to 24. The bytes a write
// replaces are left out: they are only ever compared with the index itself.
// A record is stored whole with the state 0 first, and then marked 1: a record
// cut short says done.
//
// The record of an open index is created at its first write, stored into
// through a shared mapping of its file (no system call per operation), and
// removed when the index is closed with nothing in progress. A program that
// finds something in its place at its first write writes nothing.
#pragma once

#include <cstdint>
#include <string>

#include "dosserv.h"

// The record file's name for an index.
std::string IndexJournalName(const std::string& index_name);

// The checksum a record's head holds for the rest of it (record: the whole
// record, head first), for tools and tests that write one by hand; 0 when the
// record is not laid out as its head says.
uint64_t JournalChecksum(const uint8_t* record, size_t size);

// One write of an operation: length bytes at offset of the index file.
struct JournalWrite {
  uint32_t offset;
  uint32_t length;
  const uint8_t* bytes;   // what the write puts there
  const uint8_t* before;  // what it replaces; null past the index's end of file before
};

// Records an operation of the index open on index_handle: the header before
// it and its writes, in order, and marks it in progress. False when the record
// cannot be made; the operation must then write nothing.
bool JournalBegin(DosHandle index_handle, const char* index_name, const uint8_t* header_before,
                  const JournalWrite* writes, int count);

// The writes of a flush of nodes that waited in memory (index_writeback.cc),
// given one at a time: there may be tens of thousands. The bytes each write
// replaces are not given: they are those the index file holds at its place
// now, as nothing has been written there since the last flush.
class JournalWriteList {
 public:
  virtual ~JournalWriteList() = default;
  virtual size_t Count() const = 0;
  virtual JournalWrite At(size_t i) const = 0;  // its before is not looked at
};

// JournalBegin for a flush: the same record, with every write's replaced bytes
// read from the index file itself. The record is stored with plain writes, a
// piece of bounded size at a time, so that it is never held whole in memory
// (nor mapped: the pages of a mapping count in the program's memory).
bool JournalBeginFlush(DosHandle index_handle, const char* index_name, const uint8_t* header_before,
                       const JournalWriteList& writes);

// The operation begun last made all its writes.
void JournalEnd(DosHandle index_handle);

// The operation begun last was undone: its record is marked done. False when
// the mark cannot be made (the record then stays in progress, as if the
// operation had failed part-way, and nothing more may be written).
bool JournalUndone(DosHandle index_handle);

// True while an operation on this index failed part-way in this program and
// could not be undone: its record waits for the next writer, and nothing more
// may be written.
bool JournalPending(DosHandle index_handle);

// Closes the journal of the index (if it has one), removing its file unless an
// operation is in progress.
void JournalClose(DosHandle index_handle);

// Makes again the writes of an operation that a stopped program left in
// progress on index_name, then removes the record; sets aside whatever stands
// under the record's name that is no record of this index. Only a program that
// holds the writer lock may call it. 0 when nothing was left, the repair is
// made or the file set aside; 6 when a read or write failed, or what stands
// there could not be set aside (the record is kept for the next writer).
int16_t RepairIndex(const std::string& index_name);
