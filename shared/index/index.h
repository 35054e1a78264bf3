// The index engine: a disk-resident B-tree of fixed-length keys, each carrying
// one 32-bit value, kept in files that the DOS engine of this system wrote and
// reads. The same sequence of operations writes the same significant bytes.
//
// The engine keeps no state of its own. Everything it knows about one open
// index lives in the caller's work area (a zero-filled array of 16-bit words,
// sized by IndexWorkSize), so any number of indexes can be open at once. Every
// changed node is written through at once; only the root is kept in memory
// between operations (the root cache, filled when the root is written), and
// every other node is read from the file each time, so several programs may
// have one index open. A writer that holds an index alone may have its changed
// nodes wait in memory instead (IndexWriteBack, below). Every operation
// reports an index status:
//
//   0 success               4 not a valid index / work area, or a failed read
//   1 absent, or end         during a look-up's descent
//   2 already present       5 a new index's header could not be written
//   3 cannot open/create    6 a read or write failed   7 the tree is too deep
//  -1 the close failed
//
// A node read from the file is checked before any entry of it is used: its
// count is at most 2N, its own-offset field names the place it was read from,
// and every child offset is 0 or lies past the header and inside the file. A
// node failing the check is a failed read; so is, for an insert or a deletion,
// a node it would change whose keys do not ascend. A read or write that moves
// fewer bytes than asked fails like one the host refuses.
//
// Every insert and deletion that writes is recorded beside the index before
// its first write (index_journal.h). A write that fails or goes part-way is
// undone before the operation reports its failure; a program stopped in the
// middle leaves the record to the next writer, which completes the operation.
//
// File layout (all integers little-endian, 32-bit values low word first):
//
// Header, at offset 0, kIndexHeaderSize = 4 + 4 + 4 + 2 + 2 = 16 bytes:
//   offset width field
//   0      u32   end of file: where the next new node goes (16 when new)
//   4      u32   root node offset, 0 when the index holds no key
//   8      u32   first node of the free node chain, 0 when empty
//   12     u16   key length K the index was created with
//   14     u16   order N the index was created with
//
// Node, S = 4 + 4 + 2 + 2N * (K + 8) bytes, at 16 + i * S:
//   offset width             field
//   0      u32               the node's own offset
//   4      u32               leftmost child (keys below entry 0), 0 in a leaf;
//                            in a free node: the next free node, 0 at the end
//   8      u16               entries in use, 0 to 2N
//   10     2N * (K + 8)      the entries, ascending; entry i at 10 + i * (K + 8)
//
// Entry, K + 8 bytes:
//   offset width field
//   0      K     the key
//   K      u32   entry data
//   K + 4  u32   right child (keys between this key and the next), 0 in a leaf
//
// Slots beyond the count in use are not significant. Keys are compared over all
// K bytes as unsigned bytes. A caller's key is cut to K bytes, or padded with
// blanks (insert, delete, exact look-up) or NULs (prefix look-up).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dosserv.h"

// The parameters every program of this system uses, for both index files.
constexpr int16_t kIndexKeyLength = 12;
constexpr int16_t kIndexOrder = 20;
constexpr int16_t kIndexHeightFactor = 9;

constexpr int kIndexHeaderSize = 4 + 4 + 4 + 2 + 2;
constexpr int kIndexNodeFixedSize = 4 + 4 + 2;  // own offset, leftmost child, count
constexpr int kIndexEntryExtra = 4 + 4;         // entry data, right child

constexpr int IndexEntrySize(int key_length) { return key_length + kIndexEntryExtra; }
constexpr int IndexNodeSize(int key_length, int order) {
  return kIndexNodeFixedSize + 2 * order * IndexEntrySize(key_length);
}
static_assert(kIndexHeaderSize == 16);
static_assert(IndexNodeSize(kIndexKeyLength, kIndexOrder) == 810);

// The header's fields, each after the one before it.
constexpr int kHeaderEndOfFileOffset = 0;
constexpr int kHeaderRootOffset = kHeaderEndOfFileOffset + 4;
constexpr int kHeaderFreeChainOffset = kHeaderRootOffset + 4;
constexpr int kHeaderKeyLengthOffset = kHeaderFreeChainOffset + 4;
constexpr int kHeaderOrderOffset = kHeaderKeyLengthOffset + 2;
static_assert(kHeaderOrderOffset + 2 == kIndexHeaderSize);

// A node's fields, from the node's start. In a free node the leftmost-child
// field holds the next free node.
constexpr int kNodeOwnOffset = 0;
constexpr int kNodeLeftmostOffset = kNodeOwnOffset + 4;
constexpr int kNodeNextFreeOffset = kNodeLeftmostOffset;
constexpr int kNodeCountOffset = kNodeLeftmostOffset + 4;
constexpr int kNodeEntriesOffset = kNodeCountOffset + 2;
static_assert(kNodeEntriesOffset == kIndexNodeFixedSize);

// An entry's fields, from the entry's start, for key length K.
constexpr int kEntryKeyOffset = 0;
constexpr int EntryDataOffset(int key_length) { return kEntryKeyOffset + key_length; }
constexpr int EntryRightChildOffset(int key_length) { return EntryDataOffset(key_length) + 4; }
static_assert(EntryRightChildOffset(kIndexKeyLength) + 4 == IndexEntrySize(kIndexKeyLength));

// Where entry slot (0 .. 2N - 1) starts inside its node: 10 + slot * (K + 8).
constexpr int NodeEntryOffset(int key_length, int slot) {
  return kNodeEntriesOffset + slot * IndexEntrySize(key_length);
}
// Where node i (0 for the first after the header) starts in the file: 16 + i * S.
constexpr uint64_t IndexNodePosition(int key_length, int order, uint64_t i) {
  return kIndexHeaderSize + i * static_cast<uint64_t>(IndexNodeSize(key_length, order));
}
static_assert(IndexNodePosition(kIndexKeyLength, kIndexOrder, 3) == 16 + 3 * 810);

// Index statuses.
constexpr int16_t kIndexOk = 0;
constexpr int16_t kIndexAbsent = 1;
constexpr int16_t kIndexPresent = 2;
constexpr int16_t kIndexCannotOpen = 3;
constexpr int16_t kIndexInvalid = 4;
constexpr int16_t kIndexWriteError = 5;
constexpr int16_t kIndexIoError = 6;
constexpr int16_t kIndexTooDeep = 7;
constexpr int16_t kIndexCloseFailed = -1;

// The caller-owned work area: IndexWorkSize + 1 zero-filled words.
using IndexWorkArea = std::vector<int16_t>;

// words = (136 + K + 6H + 4S + 1) / 2, S the node size: 1721 for 12, 20, 9.
void IndexWorkSize(int16_t K, int16_t N, int16_t H, int16_t& words);

// Opens the index file, creating a new empty index when the file does not
// exist. Status 0; 3 when it can be neither opened nor created; 4 when it is
// shorter than 16 bytes, was created with another key length or order than K
// and N, or the work area is too small for K, N and H; 5 when a new index's
// header could not be written (the new file then stays open).
void IndexOpen(const std::string& name, int16_t K, int16_t N, int16_t H, IndexWorkArea& work,
               int16_t& status);

// Closes the file: 0, or -1 when the host refuses. Writes nothing, but for
// write-back's waiting changes: they are flushed first, and -1 tells that the
// flush failed (the file is closed all the same; IndexFlush before the close
// gives the flush's own status).
void IndexClose(IndexWorkArea& work, int16_t& status);

// The services-layer handle of the index open in work (kNoHandle when none),
// for a caller that tunes how the file is read (the builder's read cache).
DosHandle IndexFileHandle(const IndexWorkArea& work);

// For a reader sharing the index with a writer in another process: takes the
// root as the file's header names it now (the header is otherwise read at open
// only). After another program split or shrank the root, a reader that went on
// from the old root, which is then the left half, would miss the right half's
// keys. 0, 4 (the work area is not open), or 6 (the header cannot be read).
// With write-back on, the index is held alone: nothing changes, status 0.
void IndexRefreshRoot(IndexWorkArea& work, int16_t& status);

// For a writer that has just taken the writer lock through the index's own
// handle: reads the header again from the file (the end of file, the root and
// the free chain the last writer left) and forgets the cached root, as a close
// and a new open would, with the handle kept. 0; 4 when the work area is not
// open, write-back holds changes, or, as at an open, the file's header cannot
// be read whole or is not one of this key length and order (the work area then
// as it was).
void IndexReloadHeader(IndexWorkArea& work, int16_t& status);

// Write-back, for a writer that holds the index alone for a long run (the
// builder: the writer lock, and KIVO.DAT and KIVO.PTH shut to others). The
// nodes its inserts and deletions write wait in memory, each changed node once
// however often it changes, and so do the nodes it reads; a flush puts every
// waiting change in the file together, recorded beside the index first
// (index_journal.h) as one operation, so that a program stopped at any point
// leaves the index as it was at its last flush: a flush that was stopped part
// way, or whose writes failed, is made whole from its record by the next
// writer. The bytes the file holds after a flush are those that writing
// through would have left.
//
// The nodes held (changed or read) take at most bound_bytes, with the cache's
// own tables (8 bytes a node held, 4 a node of the file); one operation's
// writes may go past it until the operation ends. When an operation ends past
// it, nodes read but not changed are let go, a sixteenth of the bound at a
// time, leaves before the levels above them; when changed nodes alone fill it,
// they are flushed (an automatic flush), and then let go the same way. Between flushes the file is
// the index as it was at the last one: no other program or handle may write it, and a reader
// elsewhere sees only what was flushed. Reads of the file are plain reads (no read cache of the
// services layer is needed beside it).
//
// A flush's writes keep every key of the last flush reachable from the root
// between any two of them when the changes since are inserts (new nodes
// first, then the header that names a new root, then the changed nodes from
// the top level down); with deletions among them, a reader that meets a flush
// cut short may miss keys until the next writer makes it whole.
constexpr uint64_t kIndexLargestWriteBack = uint64_t{1} << 30;

// Turns write-back on for the open index with the bound (cut to
// kIndexLargestWriteBack), or changes the bound; bound 0 flushes and turns it
// off (every write goes through again). Status 0; 4 when the work area is not
// open; 6 when a flush it makes fails (write-back stays on).
void IndexWriteBack(IndexWorkArea& work, uint64_t bound_bytes, int16_t& status);

// Flushes every waiting change now: 0 (also when nothing waits, or write-back
// is off), 4 when the work area is not open, 6 when the flush failed. After a
// failed flush nothing waiting is lost from memory: a flush whose record could
// not be stored wrote nothing to the index and may be tried again; one whose
// index writes failed leaves its record for the next writer, and every later
// change and flush of this program reports 6.
void IndexFlush(IndexWorkArea& work, int16_t& status);

// The number of complete flushes of the index since write-back was turned on,
// automatic ones included (a flush with nothing waiting counts too): every
// change made before a flush began is in the file once the number has grown
// past the value it had then. 0 while write-back is off, when every operation
// that returns 0 is in the file already.
uint64_t IndexFlushGeneration(const IndexWorkArea& work);

// The smallest key whose first n bytes (n = the smaller of prefix_length and
// the key's length, at most K) equal the key's: status 0 writes its K bytes
// over the start of key, and its data. 1 when there is none (the cursor then
// rests on the smallest greater key), 4, 6 or 7.
void IndexFindPrefix(int16_t prefix_length, std::string& key, IndexWorkArea& work, int32_t& data,
                     int16_t& status);

// Adds key with data: 0; 2 when the key is present (data receives the stored
// data; nothing changes); 4, 6 or 7. The cursor is spent afterwards.
void IndexInsert(const std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status);

// Steps the cursor forward: 0 with the next key and data, 1 at the end (and on
// every later call), 6 or 7.
void IndexNext(std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status);

// One key and its data, as a walk delivers them.
struct IndexEntryCopy {
  std::string key;  // K bytes
  int32_t data = 0;
};

// The most keys one IndexNextRun delivers.
constexpr size_t kIndexRunLength = 256;

// Steps the cursor forward as IndexNext does, again and again: entries holds
// the keys stepped over, ascending (the cursor rests on the last), and status
// tells how the run ended: 0 when it holds kIndexRunLength keys and more may
// follow, 1 at the end of the keys, 6 or 7 when a step failed after the keys
// delivered. For a walk over the whole index: each node read as the walk
// enters it, instead of the node under the cursor again at every key.
void IndexNextRun(std::vector<IndexEntryCopy>& entries, IndexWorkArea& work, int16_t& status);

// Exact look-up: 0 with data, 1 when absent (the cursor then rests between the
// greatest smaller and the smallest greater key), 4 or 7.
void IndexFind(const std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status);

// Steps the cursor backward: 0 with the previous key and data, 1 at the
// beginning or with an empty cursor, 6 or 7. After an IndexFind that missed it
// yields the greatest key smaller than the one looked for.
void IndexPrevious(std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status);

// Steps forward while the keys still begin with the last search's significant
// bytes: 0 with the key and data, 1 when the next key does not or at the end.
void IndexNextPrefix(std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status);

// Deletes key, rebalancing so that every node but the root stays at least half
// full: 0 with the deleted entry's data; 1 when absent or the look-up failed; 6
// when a read or write of the deletion failed (its writes are then undone, or
// left to the next writer's repair). The cursor is spent afterwards.
void IndexDelete(const std::string& key, IndexWorkArea& work, int32_t& data, int16_t& status);
