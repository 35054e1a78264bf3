#include "suffix.h"

#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dosserv.h"

namespace {

constexpr int kRandomSuffixes = 1001;  // 0000 to 1000, the suffixes drawn at random
constexpr int kAllSuffixes = 10000;    // 0000 to 9999, what four digits can hold
constexpr int16_t kKeyLength = 12;
constexpr int16_t kCrcLength = 8;

// A 24-bit linear congruential generator, as DOS BASIC runtimes used.
uint32_t random_state = 0x50000;

// The suffix of a key of this CRC, or -1 when its last four bytes are not digits.
int SuffixOf(const std::string& key) {
  int value = 0;
  for (int i = kCrcLength; i < kKeyLength; ++i) {
    char c = key[static_cast<size_t>(i)];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Marks every suffix already used by a key of this CRC. Returns the index status
// of the walk: 0 when it ended normally.
int16_t CollectTakenSuffixes(const std::string& crc_text, IndexWorkArea& work,
                             std::bitset<kAllSuffixes>& taken) {
  std::string key = crc_text + std::string(kKeyLength - kCrcLength, ' ');
  int32_t data = 0;
  int16_t status = 0;
  IndexFindPrefix(kCrcLength, key, work, data, status);
  while (status == 0) {
    int suffix = SuffixOf(key);
    if (suffix >= 0) taken.set(static_cast<size_t>(suffix));
    IndexNextPrefix(key, work, data, status);
  }
  return status == 1 ? 0 : status;
}

// A free suffix: one of the free 0000..1000 at random, else the smallest free
// one above 1000; -1 when there is none.
int ChooseFreeSuffix(const std::bitset<kAllSuffixes>& taken) {
  int free_low = 0;
  for (int s = 0; s < kRandomSuffixes; ++s) free_low += taken[static_cast<size_t>(s)] ? 0 : 1;
  if (free_low > 0) {
    int pick = static_cast<int>(RandomValue() * free_low);
    for (int s = 0; s < kRandomSuffixes; ++s) {
      if (taken[static_cast<size_t>(s)]) continue;
      if (pick-- == 0) return s;
    }
  }
  for (int s = kRandomSuffixes; s < kAllSuffixes; ++s) {
    if (!taken[static_cast<size_t>(s)]) return s;
  }
  return -1;
}

}  // namespace

void SeedRandom(uint16_t packed_time) {
  // The seed goes into the upper two bytes of the 24-bit state.
  random_state = (random_state & 0xFF) | (static_cast<uint32_t>(packed_time) << 8);
  random_state &= 0xFFFFFF;
}

void SeedRandomFromTimeOfDay() {
  // Test seam, for tests only: KIVO_TEST_SEED (a packed time word, 0 to 65535)
  // stands in for the time of day, so that two runs over one area draw the
  // same suffixes and leave the same files.
  if (const char* seed = std::getenv("KIVO_TEST_SEED")) {
    SeedRandom(static_cast<uint16_t>(std::strtoul(seed, nullptr, 10)));
    return;
  }
  int16_t hour = 0, minute = 0, second = 0;
  ParseTime(TimeOfDay(), hour, minute, second);
  uint16_t packed = 0;
  PackTime(hour, minute, second, packed);
  SeedRandom(packed);
}

double RandomValue() {
  random_state = (random_state * 0xFD43FDu + 0xC39EC3u) & 0xFFFFFFu;
  return static_cast<double>(random_state) / 16777216.0;
}

int16_t DrawSuffix() { return static_cast<int16_t>(std::nearbyint(RandomValue() * 1000.0)); }

std::string MemberKey(const std::string& crc_text, int suffix) {
  std::string key = crc_text;
  if (suffix < 0 || suffix > 9999) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", suffix);
    return key + digits;
  }
  // Every member's key is formed here: four digits by hand.
  key.append(4, '0');
  for (size_t i = key.size(); suffix > 0; suffix /= 10)
    key[--i] = static_cast<char>('0' + suffix % 10);
  return key;
}

KeyInsertion InsertMemberKey(const std::string& crc_text, int32_t data, IndexWorkArea& work) {
  KeyInsertion outcome;
  int suffix = DrawSuffix();
  // Each round inserts one key; a collision leads to one walk of the CRC's keys,
  // whose free suffix is then taken. The rounds are bounded: only another writer
  // could take that suffix between the walk and the insert.
  for (int round = 0; round < 4; ++round) {
    outcome.key = MemberKey(crc_text, suffix);
    int32_t value = data;
    IndexInsert(outcome.key, work, value, outcome.status);
    if (outcome.status == 0) {
      outcome.result = KeyResult::kInserted;
      return outcome;
    }
    if (outcome.status != 2) {
      outcome.result = KeyResult::kFailed;
      return outcome;
    }
    ++outcome.collisions;
    std::bitset<kAllSuffixes> taken;
    int16_t walk = CollectTakenSuffixes(crc_text, work, taken);
    if (walk != 0) {
      outcome.status = walk;
      outcome.result = KeyResult::kFailed;
      return outcome;
    }
    suffix = ChooseFreeSuffix(taken);
    if (suffix < 0) {
      outcome.result = KeyResult::kUnindexed;
      outcome.status = 0;
      return outcome;
    }
  }
  outcome.result = KeyResult::kUnindexed;
  outcome.status = 0;
  return outcome;
}
