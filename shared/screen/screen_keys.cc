// The keyboard: bytes from standard input (a terminal in raw mode, or a pipe)
// decoded into PC keys through one table of sequences.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "screen.h"
#include "screen_internal.h"

namespace {

constexpr char kEsc = '\x1b';
constexpr int kScanEsc = 0x01;
constexpr int kScanBackspace = 0x0E;
constexpr int kScanTab = 0x0F;
constexpr int kScanEnter = 0x1C;
// How long the rest of an escape sequence may take to arrive before the bytes
// so far count as typed on their own (a lone ESC is the Esc key).
constexpr int kSequenceWaitMs = 50;
// An unknown CSI sequence longer than this is garbage, not a key.
constexpr size_t kLongestSequence = 16;

struct KeySequence {
  std::string bytes;
  int scan;
};

// The common xterm, VT and Linux-console sequences; the terminal's own
// (terminfo) are added at start-up.
std::vector<KeySequence>& Sequences() {
  static std::vector<KeySequence> table = {
      {"\x1bOP", kScanF1},   {"\x1bOQ", 0x3C},       {"\x1bOR", 0x3D},     {"\x1bOS", 0x3E},
      {"\x1b[11~", kScanF1}, {"\x1b[12~", 0x3C},     {"\x1b[13~", 0x3D},   {"\x1b[14~", 0x3E},
      {"\x1b[15~", 0x3F},    {"\x1b[17~", 0x40},     {"\x1b[18~", 0x41},   {"\x1b[19~", 0x42},
      {"\x1b[20~", 0x43},    {"\x1b[21~", kScanF10}, {"\x1b[[A", kScanF1}, {"\x1b[[B", 0x3C},
      {"\x1b[[C", 0x3D},     {"\x1b[[D", 0x3E},      {"\x1b[[E", 0x3F},    {"\x1b[A", 0x48},
      {"\x1b[B", 0x50},      {"\x1b[C", 0x4D},       {"\x1b[D", 0x4B},     {"\x1bOA", 0x48},
      {"\x1bOB", 0x50},      {"\x1bOC", 0x4D},       {"\x1bOD", 0x4B},     {"\x1b[H", 0x47},
      {"\x1b[F", 0x4F},      {"\x1bOH", 0x47},       {"\x1bOF", 0x4F},     {"\x1b[1~", 0x47},
      {"\x1b[4~", 0x4F},     {"\x1b[2~", 0x52},      {"\x1b[3~", 0x53},    {"\x1b[5~", 0x49},
      {"\x1b[6~", 0x51},
  };
  return table;
}

KeyPress CharacterKey(uint8_t byte) {
  switch (byte) {
    case '\r':
    case '\n':
      return {13, kScanEnter};
    case 127:
    case 8:
      return {8, kScanBackspace};
    case '\t':
      return {9, kScanTab};
    default:
      return {byte, 0};
  }
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// An escape sequence the table does not know: its length when it is complete
// (CSI parameters up to a final byte, or SS3 and one byte), 0 when it is not.
size_t UnknownSequenceLength(const std::string& bytes) {
  if (bytes.size() < 2) return 0;
  if (bytes[1] == 'O') return bytes.size() >= 3 ? 3 : 0;
  for (size_t i = 2; i < bytes.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(bytes[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
  }
  return 0;
}

KeyDecode DecodeEscape(const std::string& bytes, bool more_may_come, size_t& used, KeyPress& key) {
  size_t best = 0;
  bool longer_possible = false;
  for (const KeySequence& seq : Sequences()) {
    if (StartsWith(bytes, seq.bytes) && seq.bytes.size() > best) {
      best = seq.bytes.size();
      key = {0, seq.scan};
    } else if (seq.bytes.size() > bytes.size() && StartsWith(seq.bytes, bytes)) {
      longer_possible = true;
    }
  }
  if (longer_possible && more_may_come) return KeyDecode::kPartial;
  if (best > 0) {
    used = best;
    return KeyDecode::kKey;
  }
  if (bytes.size() >= 2 && (bytes[1] == '[' || bytes[1] == 'O')) {
    size_t length = UnknownSequenceLength(bytes);
    if (length == 0 && more_may_come && bytes.size() < kLongestSequence) {
      return KeyDecode::kPartial;
    }
    used = length == 0 ? bytes.size() : length;
    return KeyDecode::kDropped;
  }
  // ESC alone, or ESC before an ordinary byte (which then comes as its own
  // key).
  used = 1;
  key = {27, kScanEsc};
  return KeyDecode::kKey;
}

struct Keyboard {
  int fd = 0;
  std::string pending;
  bool at_end = false;
};

Keyboard& Board() {
  static Keyboard board;
  return board;
}

// Waits up to timeout_ms (-1: without limit) for bytes and appends them; false
// when none came. The end of input (or a read error) sets at_end.
bool ReadMore(int timeout_ms) {
  Keyboard& kb = Board();
  if (kb.at_end) return false;
  if (kb.fd < 0) {
    kb.at_end = true;
    return false;
  }
  pollfd pfd{kb.fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    if (ready < 0) kb.at_end = true;
    return false;
  }
  char buffer[256];
  ssize_t n;
  do {
    n = read(kb.fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) kb.at_end = true;
    return false;
  }
  kb.pending.append(buffer, static_cast<size_t>(n));
  return true;
}

// The next key from the bytes already read, fetching the rest of a sequence
// that has begun; false when the bytes at hand make no key.
bool TakePendingKey(KeyPress& key) {
  Keyboard& kb = Board();
  while (!kb.pending.empty()) {
    size_t used = 0;
    KeyDecode result = DecodeKey(kb.pending, !kb.at_end, used, key);
    if (result == KeyDecode::kPartial) {
      if (ReadMore(kSequenceWaitMs)) continue;
      result = DecodeKey(kb.pending, false, used, key);
    }
    kb.pending.erase(0, used);
    if (result == KeyDecode::kKey) return true;
  }
  return false;
}

bool NextKey(KeyPress& key, bool block) {
  for (;;) {
    if (TakePendingKey(key)) return true;
    if (!ReadMore(block ? -1 : 0)) {
      if (!block || Board().at_end) return false;
    }
  }
}

}  // namespace

KeyDecode DecodeKey(const std::string& bytes, bool more_may_come, size_t& used, KeyPress& key) {
  if (bytes[0] != kEsc) {
    used = 1;
    key = CharacterKey(static_cast<uint8_t>(bytes[0]));
    return KeyDecode::kKey;
  }
  return DecodeEscape(bytes, more_may_come, used, key);
}

void AddKeySequence(const std::string& sequence, int scan) {
  if (sequence.size() < 2 || sequence[0] != kEsc) return;  // not a sequence we can tell apart
  for (const KeySequence& seq : Sequences()) {
    if (seq.bytes == sequence) return;
  }
  Sequences().push_back({sequence, scan});
}

bool KeyPoll(KeyPress& key) { return NextKey(key, false); }
bool KeyWait(KeyPress& key) { return NextKey(key, true); }

namespace screen_internal {

void KeyboardAttach(int fd) {
  Keyboard& kb = Board();
  kb.fd = fd;
  kb.pending.clear();
  kb.at_end = false;
}

int KeyboardFd() { return Board().fd; }

}  // namespace screen_internal
