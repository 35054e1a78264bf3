// Member keys: a member's CRC text followed by a 4-digit decimal suffix, so that
// any number of members with one CRC live in an index whose keys are unique.
//
// The first suffix of every insertion is drawn at random from 0000 to 1000. When
// that key is taken (a collision, counted by the caller's PDupes), the CRC's keys
// are walked once and a free suffix is taken: one of the free ones from 0000 to
// 1000 at random, else the smallest free one from 1001 to 9999. When all 10,000
// are taken the member is not indexed. This bounds every insertion: a plain
// redraw loop would never end once 1001 members share a CRC (an advertisement
// file that every upload carries gets there on a large file area).
//
// The builder, the upload tester and the advert builder all insert through here.
#pragma once

#include <cstdint>
#include <string>

#include "index.h"

// The programs' random generator: uniform values in [0, 1), seeded with the
// time of day packed as a DOS time word.
void SeedRandom(uint16_t packed_time);
double RandomValue();

// Seeds the generator with the time of day as it stands now (ParseTime,
// PackTime): hour x 2048 + minute x 32 + second / 2. Tests only may set the
// environment variable KIVO_TEST_SEED to a packed time word to seed it instead.
void SeedRandomFromTimeOfDay();

// A suffix from 0 to 1000: a random value times 1000, rounded half to even.
int16_t DrawSuffix();

// The 12-character member key of a CRC text and a suffix 0..9999.
std::string MemberKey(const std::string& crc_text, int suffix);

enum class KeyResult {
  kInserted,   // the key is in the index
  kUnindexed,  // every suffix of this CRC was taken: nothing inserted
  kFailed,     // an index failure: status holds it
};

struct KeyInsertion {
  KeyResult result = KeyResult::kFailed;
  int16_t status = 0;      // the failing index status for kFailed
  int32_t collisions = 0;  // taken keys met (the PDupes count to add)
  std::string key;         // the key inserted
};

// Inserts crc_text + a suffix with data into the index open in work.
KeyInsertion InsertMemberKey(const std::string& crc_text, int32_t data, IndexWorkArea& work);
