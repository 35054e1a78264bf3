// The read cache of a handle: positioned reads answered from memory, for a
// program that alone writes the file, and writes only through that handle.
//
// An entry is the bytes of one whole read, keyed by its exact offset and
// length. Writes go to the file as before; the cache only follows them: a
// write of an entry's very range gives the entry its new bytes, any other
// overlapping write (or one that did not go whole) drops the entries it
// touches. The least recently used entries make room for new ones.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "dosserv.h"
#include "dosserv_host.h"

namespace dosserv {
namespace {

struct Entry {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

using Key = std::pair<uint64_t, uint32_t>;  // offset, length

struct ReadCache {
  uint32_t max_bytes = 0;
  size_t used_bytes = 0;
  uint32_t longest = 0;    // the longest entry ever kept: bounds the overlap search
  std::list<Entry> order;  // most recently used first
  std::map<Key, std::list<Entry>::iterator> entries;
};

std::map<DosHandle, ReadCache> caches;

ReadCache* Find(DosHandle handle) {
  auto it = caches.find(handle);
  return it == caches.end() ? nullptr : &it->second;
}

Key KeyOf(const Entry& entry) { return {entry.offset, static_cast<uint32_t>(entry.bytes.size())}; }

void Drop(ReadCache& cache, std::map<Key, std::list<Entry>::iterator>::iterator it) {
  cache.used_bytes -= it->second->bytes.size();
  cache.order.erase(it->second);
  cache.entries.erase(it);
}

// Calls visit(it) for every entry sharing a byte with [offset, offset + count);
// visit returns the iterator to go on from.
template <typename Visit>
void ForEachOverlap(ReadCache& cache, uint64_t offset, uint32_t count, Visit visit) {
  uint64_t end = offset + count;
  uint64_t from = offset > cache.longest ? offset - cache.longest : 0;
  auto it = cache.entries.lower_bound(Key{from, 0});
  while (it != cache.entries.end() && it->first.first < end) {
    if (it->first.first + it->first.second > offset) {
      it = visit(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool ReadFromCache(DosHandle handle, uint64_t offset, void* buffer, uint32_t count) {
  ReadCache* cache = Find(handle);
  if (cache == nullptr) return false;
  auto it = cache->entries.find(Key{offset, count});
  if (it == cache->entries.end()) return false;
  cache->order.splice(cache->order.begin(), cache->order, it->second);
  std::memcpy(buffer, it->second->bytes.data(), count);
  return true;
}

void KeepRead(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count) {
  ReadCache* cache = Find(handle);
  if (cache == nullptr || count == 0 || count > cache->max_bytes) return;
  if (cache->entries.count(Key{offset, count}) != 0) return;
  while (cache->used_bytes + count > cache->max_bytes) {
    Drop(*cache, cache->entries.find(KeyOf(cache->order.back())));
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  cache->order.push_front(Entry{offset, std::vector<uint8_t>(bytes, bytes + count)});
  cache->entries.emplace(Key{offset, count}, cache->order.begin());
  cache->used_bytes += count;
  cache->longest = std::max(cache->longest, count);
}

void FollowWrite(DosHandle handle, uint64_t offset, const void* buffer, uint32_t count,
                 bool whole) {
  ReadCache* cache = Find(handle);
  if (cache == nullptr || count == 0) return;
  ForEachOverlap(*cache, offset, count, [&](auto it) {
    if (whole && it->first == Key{offset, count}) {
      std::memcpy(it->second->bytes.data(), buffer, count);
      return std::next(it);
    }
    auto next = std::next(it);
    Drop(*cache, it);
    return next;
  });
}

void DropReadCache(DosHandle handle) { caches.erase(handle); }

}  // namespace dosserv

void DosCacheReads(DosHandle handle, uint32_t max_bytes) {
  if (dosserv::LookupHandle(handle) == nullptr) return;
  dosserv::DropReadCache(handle);
  if (max_bytes == 0) return;
  dosserv::caches[handle].max_bytes = max_bytes;
}
