// The read cache of a handle: positioned reads answered from memory, for a
// program that alone writes the file, and writes only through that handle.
//
// The cache is made for a file of fixed-size records read whole (an index's
// nodes): it keeps reads of one length at offsets a whole number of such
// lengths apart, both learned from the first read it keeps. An entry is the
// bytes of one such read, numbered by its place on that grid; other reads
// always go to the file. Writes go to the file as before; the cache only
// follows them: a write of an entry's very range gives the entry its new
// bytes, any other overlapping write (or one that did not go whole) drops the
// entries it touches. The least recently used entry makes room for a new one.
//
// Everything is allocated once, when the first read is kept: the entries'
// bytes in one block of fixed-size slots, an open-addressing table from grid
// number to slot, and the slots' recency order as a list linked by slot index.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dosserv.h"
#include "dosserv_host.h"

namespace dosserv {
namespace {

constexpr uint32_t kNone = UINT32_MAX;  // no slot
constexpr size_t kNoPlace = SIZE_MAX;
constexpr uint32_t kEmpty = 0;  // a free place of the table; a taken one holds slot + 1

struct Slot {
  uint64_t number = 0;     // the entry's place on the grid
  uint32_t newer = kNone;  // neighbours in the recency order (free slots: the next free)
  uint32_t older = kNone;
};

struct ReadCache {
  uint32_t max_bytes = 0;
  uint32_t length = 0;               // the length of the reads kept; 0 until the first is kept
  uint32_t residue = 0;              // every offset kept is this much past a multiple of length
  uint32_t capacity = 0;             // slots
  std::unique_ptr<uint8_t[]> bytes;  // slot s holds [s * length, (s + 1) * length)
  std::vector<Slot> slots;
  std::vector<uint32_t> table;  // a power of two places, at least twice the slots
  int table_bits = 0;
  uint32_t slots_handed_out = 0;  // slots past this one have never held an entry
  uint32_t first_free = kNone;    // slots freed by a write
  uint32_t newest = kNone;
  uint32_t oldest = kNone;
};

std::map<DosHandle, ReadCache> caches;

ReadCache* Find(DosHandle handle) {
  auto it = caches.find(handle);
  return it == caches.end() ? nullptr : &it->second;
}

// Sets up the cache for reads of length bytes at offset and its grid: false
// when not even one such read fits the bound.
bool Learn(ReadCache& cache, uint64_t offset, uint32_t length) {
  uint32_t capacity = cache.max_bytes / length;
  if (capacity == 0) return false;
  cache.length = length;
  cache.residue = static_cast<uint32_t>(offset % length);
  cache.capacity = capacity;
  cache.bytes = std::make_unique_for_overwrite<uint8_t[]>(size_t{capacity} * length);
  cache.slots.resize(capacity);
  cache.table_bits = 1;
  while ((size_t{1} << cache.table_bits) < size_t{2} * capacity) ++cache.table_bits;
  cache.table.assign(size_t{1} << cache.table_bits, kEmpty);
  return true;
}

// The grid number of a read the cache would keep, false for any other read.
bool GridNumber(const ReadCache& cache, uint64_t offset, uint32_t count, uint64_t& number) {
  if (count != cache.length || count == 0) return false;
  number = offset / count;
  return offset % count == cache.residue;
}

uint64_t OffsetOf(const ReadCache& cache, uint64_t number) {
  return number * cache.length + cache.residue;
}

uint8_t* BytesOf(ReadCache& cache, uint32_t slot) {
  return cache.bytes.get() + size_t{slot} * cache.length;
}

size_t Mask(const ReadCache& cache) { return cache.table.size() - 1; }

size_t Home(const ReadCache& cache, uint64_t number) {
  return static_cast<size_t>((number * 0x9E3779B97F4A7C15u) >> (64 - cache.table_bits));
}

// The table place that holds the entry numbered number, or kNoPlace.
size_t Place(const ReadCache& cache, uint64_t number) {
  for (size_t at = Home(cache, number);; at = (at + 1) & Mask(cache)) {
    uint32_t taken = cache.table[at];
    if (taken == kEmpty) return kNoPlace;
    if (cache.slots[taken - 1].number == number) return at;
  }
}

void AddToTable(ReadCache& cache, uint32_t slot) {
  size_t at = Home(cache, cache.slots[slot].number);
  while (cache.table[at] != kEmpty) at = (at + 1) & Mask(cache);
  cache.table[at] = slot + 1;
}

// Empties a place of the table, moving back the entries after it that would
// no longer be found past the gap (no markers of removed entries are needed).
void RemoveFromTable(ReadCache& cache, size_t place) {
  size_t gap = place;
  for (size_t at = (gap + 1) & Mask(cache); cache.table[at] != kEmpty;
       at = (at + 1) & Mask(cache)) {
    size_t home = Home(cache, cache.slots[cache.table[at] - 1].number);
    if (((at - home) & Mask(cache)) >= ((at - gap) & Mask(cache))) {
      cache.table[gap] = cache.table[at];
      gap = at;
    }
  }
  cache.table[gap] = kEmpty;
}

void Unlink(ReadCache& cache, uint32_t slot) {
  Slot& s = cache.slots[slot];
  (s.newer == kNone ? cache.newest : cache.slots[s.newer].older) = s.older;
  (s.older == kNone ? cache.oldest : cache.slots[s.older].newer) = s.newer;
}

void LinkNewest(ReadCache& cache, uint32_t slot) {
  Slot& s = cache.slots[slot];
  s.newer = kNone;
  s.older = cache.newest;
  (cache.newest == kNone ? cache.oldest : cache.slots[cache.newest].newer) = slot;
  cache.newest = slot;
}

void Drop(ReadCache& cache, size_t place) {
  uint32_t slot = cache.table[place] - 1;
  RemoveFromTable(cache, place);
  Unlink(cache, slot);
  cache.slots[slot].newer = cache.first_free;
  cache.first_free = slot;
}

// A slot for a new entry: a free one, else the least recently used entry's.
uint32_t TakeSlot(ReadCache& cache) {
  if (cache.first_free != kNone) {
    uint32_t slot = cache.first_free;
    cache.first_free = cache.slots[slot].newer;
    return slot;
  }
  if (cache.slots_handed_out < cache.capacity) return cache.slots_handed_out++;
  uint32_t slot = cache.oldest;
  RemoveFromTable(cache, Place(cache, cache.slots[slot].number));
  Unlink(cache, slot);
  return slot;
}

// What a write of count bytes at offset does to the entry numbered number,
// which it overlaps.
void Follow(ReadCache& cache, uint64_t number, uint64_t offset, const void* buffer, uint32_t count,
            bool whole) {
  size_t place = Place(cache, number);
  if (place == kNoPlace) return;
  if (whole && count == cache.length && OffsetOf(cache, number) == offset) {
    std::memcpy(BytesOf(cache, cache.table[place] - 1), buffer, count);
  } else {
    Drop(cache, place);
  }
}

}  // namespace

bool ReadFromCache(DosHandle handle, uint64_t offset, void* buffer, uint32_t count) {
  ReadCache* cache = Find(handle);
  uint64_t number = 0;
  if (cache == nullptr || !GridNumber(*cache, offset, count, number)) return false;
  size_t place = Place(*cache, number);
  if (place == kNoPlace) return false;
  uint32_t slot = cache->table[place] - 1;
  if (cache->newest != slot) {
    Unlink(*cache, slot);
    LinkNewest(*cache, slot);
  }
  std::memcpy(buffer, BytesOf(*cache, slot), count);
  return true;
}

void KeepRead(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count) {
  ReadCache* cache = Find(handle);
  if (cache == nullptr || count == 0) return;
  if (cache->length == 0 && !Learn(*cache, offset, count)) return;
  uint64_t number = 0;
  if (!GridNumber(*cache, offset, count, number) || Place(*cache, number) != kNoPlace) return;
  uint32_t slot = TakeSlot(*cache);
  cache->slots[slot].number = number;
  std::memcpy(BytesOf(*cache, slot), buffer, count);
  AddToTable(*cache, slot);
  LinkNewest(*cache, slot);
}

void FollowWrite(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count,
                 bool whole) {
  ReadCache* cache = Find(handle);
  if (cache == nullptr || count == 0 || cache->length == 0) return;
  // The entries sharing a byte with the write: from the one holding its first
  // byte (or the first entry of the file) to the one holding its last.
  uint64_t last = offset + count - 1;
  if (last < cache->residue) return;
  uint64_t first_number = offset < cache->residue ? 0 : (offset - cache->residue) / cache->length;
  uint64_t last_number = (last - cache->residue) / cache->length;
  if (last_number - first_number < cache->capacity) {
    for (uint64_t number = first_number; number <= last_number; ++number) {
      Follow(*cache, number, offset, buffer, count, whole);
    }
    return;
  }
  // A write longer than the whole cache: fewer entries than places to try.
  for (uint32_t slot = cache->newest; slot != kNone;) {
    uint64_t number = cache->slots[slot].number;
    slot = cache->slots[slot].older;
    if (number >= first_number && number <= last_number) {
      Follow(*cache, number, offset, buffer, count, whole);
    }
  }
}

void DropReadCache(DosHandle handle) { caches.erase(handle); }

}  // namespace dosserv

void DosCacheReads(DosHandle handle, uint32_t max_bytes) {
  if (dosserv::LookupHandle(handle) == nullptr) return;
  dosserv::DropReadCache(handle);
  if (max_bytes == 0) return;
  dosserv::caches[handle].max_bytes = max_bytes;
}
