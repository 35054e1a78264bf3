/*
 * Checks key decoding at two levels: DecodeKey on literal byte strings, with no descriptor
 * involved, then KeyWait and KeyPoll reading a real pipe. The keyboard is one per process, so a
 * pipe test first builds a KeyPipe, which points the keyboard at a new pipe and drops bytes left
 * undecoded. The sequence table is also process-wide and is not reset, so a sequence added by one
 * test stays known afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "screen.h"

namespace {

constexpr int kScanUp = 0x48;
constexpr int kScanHome = 0x47;

TEST(KeyDecodeTest, Table) {
  struct Case {
    std::string bytes;
    bool more_may_come;
    KeyDecode result;
    // Left unset by DecodeKey for a partial result, so it is compared only for kKey and kDropped.
    size_t used;
    // Compared only in kKey rows; elsewhere the zeros are fillers.
    int ascii, scan;
  } cases[] = {
      {"\x1bOP", true, KeyDecode::kKey, 3, 0, kScanF1},
      {"\x1b[11~", true, KeyDecode::kKey, 5, 0, kScanF1},
      {"\x1b[[A", true, KeyDecode::kKey, 4, 0, kScanF1},
      {"\x1b[21~", true, KeyDecode::kKey, 5, 0, kScanF10},
      {"\x1b[21~x", true, KeyDecode::kKey, 5, 0, kScanF10},
      {"\x1b[A", true, KeyDecode::kKey, 3, 0, kScanUp},
      {"\x1b[1~", true, KeyDecode::kKey, 4, 0, kScanHome},
      {"\x1b", true, KeyDecode::kPartial, 0, 0, 0},
      {"\x1b", false, KeyDecode::kKey, 1, 27, 1},  // a lone ESC is the Esc key
      {"\x1b[", true, KeyDecode::kPartial, 0, 0, 0},
      {"\x1b[1", true, KeyDecode::kPartial, 0, 0, 0},  // could still be F1 or Home
      {"\x1b[2", true, KeyDecode::kPartial, 0, 0, 0},
      {"\x1b[2", false, KeyDecode::kDropped, 3, 0, 0},
      {"\x1b[99~", true, KeyDecode::kDropped, 5, 0, 0},  // unknown: not typed as text
      {"\x1b[1;5P", true, KeyDecode::kDropped, 6, 0, 0},
      {"\x1bOZ", true, KeyDecode::kDropped, 3, 0, 0},
      {"\x1bx", true, KeyDecode::kKey, 1, 27, 1},  // Esc, then x as its own key
      {"a", true, KeyDecode::kKey, 1, 'a', 0},
      {"\n", true, KeyDecode::kKey, 1, 13, 0x1C},
      {"\r", true, KeyDecode::kKey, 1, 13, 0x1C},
      {"\x7f", true, KeyDecode::kKey, 1, 8, 0x0E},
      {"\xe9", true, KeyDecode::kKey, 1, 0xe9, 0},
  };
  for (const Case& c : cases) {
    size_t used = 0;
    KeyPress key;
    KeyDecode result = DecodeKey(c.bytes, c.more_may_come, used, key);
    SCOPED_TRACE(::testing::PrintToString(c.bytes) + (c.more_may_come ? " more" : " end"));
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result));
    if (result == KeyDecode::kPartial) continue;
    EXPECT_EQ(used, c.used);
    if (result == KeyDecode::kKey) {
      EXPECT_EQ(key.ascii, c.ascii);
      EXPECT_EQ(key.scan, c.scan);
    }
  }
}

TEST(KeyDecodeTest, TerminalsOwnSequenceIsLearnt) {
  size_t used = 0;
  KeyPress key;
  // Not in the table yet, but z is a valid final byte, so all six bytes are dropped as one
  // complete unknown sequence.
  EXPECT_EQ(DecodeKey("\x1b[224z", true, used, key), KeyDecode::kDropped);
  AddKeySequence("\x1b[224z", kScanF10);
  EXPECT_EQ(DecodeKey("\x1b[224z", true, used, key), KeyDecode::kKey);
  EXPECT_EQ(key.scan, kScanF10);
  EXPECT_EQ(used, 6u);
}

// A pipe whose reading end the screen reads keys from.
class KeyPipe {
 public:
  KeyPipe() {
    if (pipe(fds_) != 0) std::abort();
    ScreenResetForTest(fds_[0]);
  }
  // The keyboard still holds the closed descriptor afterwards, so the next test must attach
  // another before it asks for keys.
  ~KeyPipe() {
    CloseWriter();
    close(fds_[0]);
  }
  // Needs the writer still open: after CloseWriter the write fails and the run aborts.
  void Type(const std::string& bytes) {
    if (write(fds_[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }
  // Gives the reader its end of input. The -1 lets a test close early and the destructor call this
  // again.
  void CloseWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Call only once the writer is closed; otherwise the last KeyWait blocks without limit.
std::vector<std::pair<int, int>> AllKeys() {
  std::vector<std::pair<int, int>> keys;
  KeyPress key;
  while (KeyWait(key)) keys.push_back({key.ascii, key.scan});
  return keys;
}

TEST(KeyboardTest, KeysFromAPipeUntilItsEnd) {
  KeyPipe keys;
  // The final ESC is first decoded as partial; the read for its remainder meets the end of the
  // pipe, and the second decoding makes it the Esc key.
  keys.Type("\x1bOPab\x1b[21~\n\x1b");
  keys.CloseWriter();
  std::vector<std::pair<int, int>> expected = {{0, kScanF1},  {'a', 0},   {'b', 0},
                                               {0, kScanF10}, {13, 0x1C}, {27, 1}};
  EXPECT_EQ(AllKeys(), expected);
  KeyPress key;
  EXPECT_FALSE(KeyWait(key));  // the end stays the end
  EXPECT_FALSE(KeyPoll(key));
}

TEST(KeyboardTest, WaitAtTheEndOfInputReturnsAtOnce) {
  KeyPipe closed;
  closed.CloseWriter();
  auto start = std::chrono::steady_clock::now();
  KeyPress key;
  EXPECT_FALSE(KeyWait(key));
  // A negative descriptor must be caught before poll, which ignores such entries and would wait
  // for ever without a timeout.
  ScreenResetForTest(-1);  // no input at all
  EXPECT_FALSE(KeyWait(key));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(KeyboardTest, PollDoesNotWaitForKeys) {
  KeyPipe keys;
  KeyPress key;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(KeyPoll(key));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  keys.Type("q");
  ASSERT_TRUE(KeyPoll(key));
  EXPECT_EQ(key.ascii, 'q');
}

TEST(KeyboardTest, SequenceArrivingInPiecesIsOneKey) {
  KeyPipe keys;
  // ESC [ 2 begins several table entries, so KeyWait holds it and allows 50 ms for more. The rest
  // comes after about 5 ms and completes ESC [ 2 1 ~, which is F10.
  keys.Type("\x1b[2");
  std::thread rest([&keys] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    keys.Type("1~");
  });
  KeyPress key;
  ASSERT_TRUE(KeyWait(key));
  rest.join();
  EXPECT_EQ(key.scan, kScanF10);
  EXPECT_FALSE(KeyPoll(key));
}

TEST(KeyboardTest, LoneEscWithNothingAfterItIsTheEscKey) {
  KeyPipe keys;
  keys.Type("\x1b");
  KeyPress key;
  ASSERT_TRUE(KeyWait(key));  // the pipe stays open: the short wait decides
  EXPECT_EQ(key.ascii, 27);
  keys.Type("[21~");  // too late to be part of a sequence: typed characters
  ASSERT_TRUE(KeyWait(key));
  // Only the first of the four characters is taken; the other three stay buffered until the next
  // attach clears them.
  EXPECT_EQ(key.ascii, '[');
}

}  // namespace
