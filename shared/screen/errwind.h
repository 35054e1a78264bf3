// ERRWIND, the message window: a double-framed bright white on red window that
// sizes itself to its lines and sits in the middle of the screen, each line
// centred in it. It can wait for any key, or for one of a set of keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Shows lines 1..n of lines (element 0 is not shown; n is the last index).
// title is empty afterwards. With wait nonzero: an empty keys waits for any
// keystroke; otherwise keys becomes the upper-case character of the first key
// typed that is one of its characters (empty at the end of input). In a
// console program whose output is not a terminal, the non-empty lines also go
// to standard output as lines.
void ERRWIND(const std::vector<std::string>& lines, std::string& title, int16_t wait,
             std::string& keys, int16_t page, int16_t direct);
