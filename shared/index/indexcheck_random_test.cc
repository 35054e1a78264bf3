// Long random sequences of inserts, deletes, look-ups and walks, run against the
// engine and a std::map at once. Small orders make every split and every kind
// of rebalancing happen within a few dozen keys; the file is reopened between
// phases and checked after each.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "index.h"
#include "index_testing.h"
#include "indexcheck.h"
#include "testkit.h"

namespace {

using indextest::OpenIndex;

// k is the key length and n the order, so a node other than the root holds n to 2n entries: 2 to 4
// when n is 2, 20 to 40 when n is 20.
struct Shape {
  int16_t k;
  int16_t n;
  int operations;  // per phase: enough for three levels or more
};

// The model of the engine: the keys, and where the cursor is.
struct Model {
  int k;
  std::map<std::string, int32_t> keys;
  bool cursor_valid = false;  // false after an insert or delete spent it
  bool cursor_empty = true;
  std::optional<std::string> at;  // the key under the cursor; none: before the first
  bool missed = false;            // the cursor sits between keys after a missed IndexFind
  std::string search;             // the search key buffer
  // How many leading bytes of search a prefix walk compares. Both kinds of look-up set it, so a
  // prefix walk may also follow a plain IndexFind.
  size_t significant = 0;

  // Gives the fixed-length form in which the model stores keys: at most limit characters are kept,
  // cut at k, and the rest is filled with pad. With k 4 and a blank pad, "AB" becomes "AB" and two
  // blanks, and "ABCDEF" becomes "ABCD".
  std::string Pad(const std::string& key, char pad, size_t limit) const {
    std::string padded(static_cast<size_t>(k), pad);
    size_t n = std::min({key.size(), limit, static_cast<size_t>(k)});
    padded.replace(0, n, key.substr(0, n));
    return padded;
  }
  // An empty cursor is not the same as one before the first key: from here both Next and Previous
  // give nothing until another look-up places the cursor.
  void Empty() {
    cursor_empty = true;
    at.reset();
  }
  void On(const std::string& key) {
    cursor_empty = false;
    at = key;
  }
  // IndexNext: the key after the cursor.
  std::optional<std::string> Next() {
    missed = false;
    if (cursor_empty) return std::nullopt;
    // upper_bound also serves after a miss: the cursor then sits on the greatest smaller key, so
    // the next one up is the first key above the one searched for.
    auto it = at ? keys.upper_bound(*at) : keys.begin();
    if (it == keys.end()) {
      Empty();
      return std::nullopt;
    }
    On(it->first);
    return it->first;
  }
  std::optional<std::string> Previous() {
    if (cursor_empty) return std::nullopt;
    bool was_missed = missed;
    missed = false;
    std::optional<std::string> result;
    if (at) {
      // After a miss the key under the cursor has not been handed out yet, so it is the answer
      // itself. With keys A and C, a miss on B makes the first Previous give A, not skip it.
      if (was_missed) {
        result = at;
      } else {
        auto it = keys.lower_bound(*at);
        if (it != keys.begin()) result = std::prev(it)->first;
      }
    }
    if (result) {
      On(*result);
    } else {
      // Stepping back off the first key empties the cursor, so a Next right after it finds nothing
      // instead of returning to the first key.
      Empty();
    }
    return result;
  }
  // Clears missed, so a caller that wants it set must do so after this call, as Find does.
  void Descended(const std::string& padded, size_t n) {
    search = padded;
    significant = n;
    cursor_valid = true;
    missed = false;
  }
  // The cursor after a missed descent: on the greatest smaller key.
  void Between(const std::string& padded) {
    // Expects padded to be absent from keys; only then is the entry before lower_bound the
    // greatest smaller key.
    auto it = keys.lower_bound(padded);
    if (keys.empty()) {
      Empty();
    } else if (it == keys.begin()) {
      cursor_empty = false;
      at.reset();
    } else {
      On(std::prev(it)->first);
    }
  }
};

// Makes each call on the engine and on the model and compares status, key and data. The model
// outlives the phases, so whatever the reopened file lost or gained shows up as a difference.
class RandomRun {
 public:
  RandomRun(const Shape& shape, uint32_t seed) : shape_(shape), random_(seed) {
    model_.k = shape.k;
  }

  void Run(int phases, int operations) {
    testkit::TempDir dir;
    std::string path = dir / "RANDOM.NDX";
    for (int phase = 0; phase < phases; ++phase) {
      OpenIndex index(path, shape_.k, shape_.n, kIndexHeightFactor);
      ASSERT_EQ(index.open_status, 0);
      // A newly opened index has no cursor to walk from, so the first walk must wait for a
      // look-up.
      model_.cursor_valid = false;
      model_.missed = false;
      // Every third phase mostly deletes, so that the tree shrinks to a few keys
      // (and at times to none) and grows again from the free chain.
      int delete_weight = phase % 3 == 2 ? 64 : 25;
      // A fatal assertion returns only from the helper it stands in, so the loop has to ask for
      // the failure itself.
      for (int i = 0; i < operations && !::testing::Test::HasFatalFailure(); ++i) {
        Step(index, delete_weight);
      }
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "phase " << phase;
      WalkAll(index);
      ASSERT_EQ(index.Close(), 0);
      // Run after Close, so that the checker reads the file as the engine finally left it.
      std::vector<std::string> faults = IndexCheck(path);
      ASSERT_TRUE(faults.empty()) << "phase " << phase << ": " << faults.front();
    }
  }

 private:
  std::string RandomKey() {
    // Keys of 1 to K characters over a small alphabet: many share prefixes,
    // and short ones are blank-padded.
    int length = std::uniform_int_distribution<int>(1, shape_.k)(random_);
    std::string key;
    for (int i = 0; i < length; ++i) key += static_cast<char>('A' + Pick(0, 3));
    // The tail has 17 characters, more than the longest k used here, so such a key always has to
    // be cut by the engine.
    if (Pick(0, 40) == 0) key += "OVERLONG-KEY-TAIL";
    return key.size() > 6 && Pick(0, 2) == 0 ? key.substr(0, 6) : key;
  }
  // Both ends are included: Pick(0, 3) has four outcomes.
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  void Step(OpenIndex& index, int delete_weight) {
    int choice = Pick(0, 99);
    if (choice < 35) return Insert(index);
    // Of 100 draws 35 insert. The remaining 65 are renumbered from 0, so a weight of 25 leaves 40
    // for reading and a weight of 64 leaves just one.
    choice -= 35;
    if (choice < delete_weight) return Delete(index);
    choice = Pick(0, 5);
    if (choice == 0) return Find(index);
    if (choice == 1) return FindPrefix(index);
    if (model_.cursor_valid) return Walk(index, choice);
    // With the cursor spent by an insert or delete, a look-up takes the walk's place and makes the
    // cursor valid again.
    Find(index);
  }

  void Insert(OpenIndex& index) {
    std::string key = RandomKey();
    std::string padded = model_.Pad(key, ' ', key.size());
    int32_t data = static_cast<int32_t>(random_());
    // IndexInsert overwrites data with the stored value when the key is already there, so the
    // value offered is kept apart for the model.
    int32_t given = data;
    int16_t status = 0;
    IndexInsert(key, index.work, data, status);
    // Spent even when the key was a duplicate and nothing was added; Delete does the same for an
    // absent key.
    model_.cursor_valid = false;
    auto it = model_.keys.find(padded);
    if (it != model_.keys.end()) {
      ASSERT_EQ(status, 2) << key;
      ASSERT_EQ(data, it->second);
    } else {
      ASSERT_EQ(status, 0) << key;
      model_.keys[padded] = given;
    }
  }

  void Delete(OpenIndex& index) {
    // Mostly keys that are there.
    std::string key = RandomKey();
    if (!model_.keys.empty() && Pick(0, 3) != 0) {
      auto it = model_.keys.begin();
      std::advance(it, Pick(0, static_cast<int>(model_.keys.size()) - 1));
      key = it->first;
    }
    std::string padded = model_.Pad(key, ' ', key.size());
    int32_t data = 0;
    int16_t status = index.Delete(key, &data);
    model_.cursor_valid = false;
    auto it = model_.keys.find(padded);
    if (it == model_.keys.end()) {
      ASSERT_EQ(status, 1) << key;
    } else {
      ASSERT_EQ(status, 0) << key;
      ASSERT_EQ(data, it->second) << key;
      model_.keys.erase(it);
    }
  }

  void Find(OpenIndex& index) {
    std::string key = RandomKey();
    if (!model_.keys.empty() && Pick(0, 1) == 0) {
      auto it = model_.keys.begin();
      std::advance(it, Pick(0, static_cast<int>(model_.keys.size()) - 1));
      key = it->first;
    }
    std::string padded = model_.Pad(key, ' ', key.size());
    int32_t data = 12345;
    int16_t status = index.Find(key, &data);
    // The unpadded length counts as significant: after a look-up of "AB" a prefix walk goes on
    // through keys starting with "AB", while a full-length key taken from the model matches no
    // later key.
    model_.Descended(padded, std::min(key.size(), static_cast<size_t>(shape_.k)));
    auto it = model_.keys.find(padded);
    if (it != model_.keys.end()) {
      ASSERT_EQ(status, 0) << key;
      ASSERT_EQ(data, it->second);
      model_.On(padded);
    } else {
      ASSERT_EQ(status, 1) << key;
      model_.Between(padded);
      model_.missed = true;
    }
  }

  void FindPrefix(OpenIndex& index) {
    std::string prefix = RandomKey();
    int16_t length = static_cast<int16_t>(Pick(1, shape_.k));
    // The filler makes key longer than any length asked for. No stored key contains '#', so a
    // length reaching past the random prefix is a certain miss.
    std::string key = prefix + std::string(static_cast<size_t>(shape_.k), '#');
    std::string before = key;
    int32_t data = 777;
    int16_t status = 0;
    IndexFindPrefix(length, key, index.work, data, status);
    size_t n = std::min(prefix.size() + static_cast<size_t>(shape_.k), static_cast<size_t>(length));
    // Zero bytes sort below the blanks of stored keys, so lower_bound lands on the first key that
    // has the prefix, if there is one.
    std::string padded = model_.Pad(key == before ? before : before, '\0', n);
    model_.Descended(padded, n);
    auto it = model_.keys.lower_bound(padded);
    if (it == model_.keys.end()) {
      model_.Empty();
      ASSERT_EQ(status, 1);
    } else {
      // The cursor moves here on a miss too, and missed stays false. With keys AA, AC and AD, a
      // miss on prefix AB leaves it on AC, and the next key is AD.
      model_.On(it->first);
      if (it->first.compare(0, n, padded, 0, n) == 0) {
        ASSERT_EQ(status, 0) << prefix << " " << length;
        ASSERT_EQ(key.substr(0, static_cast<size_t>(shape_.k)), it->first);
        ASSERT_EQ(data, it->second);
        return;
      }
      ASSERT_EQ(status, 1);
    }
    ASSERT_EQ(key, before) << "a miss leaves the key alone";
    ASSERT_EQ(data, 777);
  }

  // Choice 2 goes forward, 4 forward within the prefix, and 3 and 5 backward.
  void Walk(OpenIndex& index, int choice) {
    int steps = Pick(1, 8);
    for (int i = 0; i < steps; ++i) {
      std::string key(static_cast<size_t>(shape_.k), '?');
      int32_t data = 0;
      int16_t status = 0;
      std::optional<std::string> expected;
      bool prefix_walk = choice == 4;
      if (choice == 2 || prefix_walk) {
        if (prefix_walk) {
          IndexNextPrefix(key, index.work, data, status);
        } else {
          IndexNext(key, index.work, data, status);
        }
        expected = model_.Next();
        // The model has already stepped on, as the engine's cursor must: leaving the prefix gives
        // status 1 but still moves the cursor.
        if (prefix_walk && expected &&
            expected->compare(0, model_.significant, model_.search, 0, model_.significant) != 0) {
          ASSERT_EQ(status, 1);
          continue;
        }
      } else {
        IndexPrevious(key, index.work, data, status);
        expected = model_.Previous();
      }
      if (!expected) {
        ASSERT_EQ(status, 1) << "walk " << choice;
        // The walk goes on past the end on purpose: an emptied cursor must answer 1 to every
        // further step.
        continue;
      }
      ASSERT_EQ(status, 0) << "walk " << choice << " expecting " << *expected;
      ASSERT_EQ(key, *expected) << "walk " << choice;
      ASSERT_EQ(data, model_.keys[*expected]);
    }
  }

  // The whole index, forward from an IndexFind before the first key and
  // backward from the last.
  void WalkAll(OpenIndex& index) {
    int32_t data = 0;
    int16_t status = 0;
    // Zero bytes sort before every stored key, so the look-up misses and the first IndexNext gives
    // the first key.
    std::string key(static_cast<size_t>(shape_.k), '\0');
    IndexFind(key, index.work, data, status);
    std::vector<std::string> forward;
    if (status == 0) forward.push_back(key);
    for (;;) {
      IndexNext(key, index.work, data, status);
      if (status != 0) break;
      forward.push_back(key);
    }
    // Status 1 is the plain end of the keys; any other value means that the walk broke off on an
    // error.
    ASSERT_EQ(status, 1);
    std::vector<std::string> expected;
    for (auto& [k, v] : model_.keys) expected.push_back(k);
    ASSERT_EQ(forward, expected);
    // Sorts after every stored key. The look-up misses, so the first IndexPrevious gives the last
    // key itself.
    std::string top(static_cast<size_t>(shape_.k), '\xFF');
    IndexFind(top, index.work, data, status);
    std::vector<std::string> backward;
    for (;;) {
      IndexPrevious(key, index.work, data, status);
      if (status != 0) break;
      // Put in front, so that the backward walk ends up in ascending order and compares with the
      // same list.
      backward.insert(backward.begin(), key);
    }
    ASSERT_EQ(status, 1);
    ASSERT_EQ(backward, expected);
  }

  Shape shape_;
  std::mt19937 random_;
  Model model_;
};

class IndexRandomTest : public ::testing::TestWithParam<Shape> {};

// Each seed gets its own directory and an empty model. Of the 12 phases the third, sixth, ninth
// and twelfth mostly delete.
TEST_P(IndexRandomTest, EngineAgreesWithTheModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    RandomRun run(GetParam(), seed);
    run.Run(12, GetParam().operations);
    ASSERT_FALSE(HasFatalFailure()) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexRandomTest,
                         ::testing::Values(Shape{12, 2, 600}, Shape{12, 3, 600},
                                           Shape{12, 20, 6000}, Shape{4, 2, 600}),
                         [](const auto& shape_info) {
                           // Test names must be unique within the suite, and operations is not
                           // part of them: two shapes with equal k and n would clash.
                           return "K" + std::to_string(shape_info.param.k) + "N" +
                                  std::to_string(shape_info.param.n);
                         });

}  // namespace
