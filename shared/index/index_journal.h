// The record of an index operation in progress, kept in a small file of its own
// beside the index (the index's name followed by ".JNL"), never inside the
// index itself.
//
// An insert that splits, or a deletion that rebalances, changes several nodes
// and the header. The engine computes all of them first, writes this record
// (the header as it stood before, then every write in the order it will be
// made), makes the writes, and marks the record done (at the latest before a
// later write touches one of its nodes). The order of the writes
// keeps every key reachable from the root between any two of them; a program
// stopped in between can still leave a key reachable twice, or a node neither
// in the tree nor on the free chain. The next writer, once it holds the writer
// lock, makes the recorded writes again (RepairIndex): each write puts whole
// bytes at a fixed place, so making it twice does no harm.
//
// Record file layout (little-endian):
//   offset width field
//   0      4     "KIVJ"
//   4      u32   1 while the operation is in progress, 0 once it is done
//   8      u32   length of the body that follows the 24-byte head
//   12     u32   number of writes
//   16     u64   checksum of the body (FNV-1a over 8-byte little-endian words)
//   24     16    body: the index header before the operation
//   40     ...   body: each write as u32 file offset, u32 length, the bytes
// A record whose checksum or length does not hold was cut short before the
// operation made its first write, and is ignored.
//
// The journal of an open index is opened at its first operation of several
// writes and kept open until the index is closed; the close removes the file
// when nothing is in progress. Operations of one write (a key added to a leaf
// with room) need no record: the one write happens or it does not.
#pragma once

#include <cstdint>
#include <string>

#include "dosserv.h"

// The record file's name for an index.
std::string IndexJournalName(const std::string& index_name);

// One write of an operation: length bytes at offset of the index file.
struct JournalWrite {
  uint32_t offset;
  uint32_t length;
  const uint8_t* bytes;
};

// Records an operation of the index open on index_handle: the header before
// it and its writes, in order. False when the record cannot be written; the
// operation must then write nothing.
bool JournalBegin(DosHandle index_handle, const char* index_name, const uint8_t* header_before,
                  const JournalWrite* writes, int count);

// Tells that the operation begun last has made all its writes. Its record is
// marked done on the file only when a later write would touch one of its nodes
// (JournalBeforeSingleWrite): until then making its writes again does no harm.
void JournalEnd(DosHandle index_handle);

// Before an operation of one write at offset, which needs no record: marks the
// last record done when it writes that node. False when the mark cannot be
// written (the write must then not be made).
bool JournalBeforeSingleWrite(DosHandle index_handle, uint32_t offset);

// True while an operation on this index failed part-way in this program: its
// record waits for the next writer, and nothing more may be written.
bool JournalPending(DosHandle index_handle);

// Closes the journal of the index (if it has one), removing its file unless an
// operation is in progress.
void JournalClose(DosHandle index_handle);

// Makes again the writes of an operation that a stopped program left in
// progress on index_name, then removes the record. Only a program that holds
// the writer lock may call it. 0 when nothing was left or the repair is done
// (one failed open when there is no record); 6 when a read or write failed
// (the record is kept for the next writer).
int16_t RepairIndex(const std::string& index_name);
