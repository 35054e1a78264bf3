// The tester's pure text rules: how the command tail splits into words, how
// report and host-file lines are laid out in 14-column print zones, how numbers
// are written in them, the duplication percentage, and how one allowed-
// duplicates entry is compared with a member. Nothing here touches a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The width of one print zone.
constexpr size_t kPrintZoneWidth = 14;

// At most this many words of the command tail are kept.
constexpr size_t kMaxCommandWords = 11;

// The command tail upper-cased, leading blanks removed, split at single blanks:
// two blanks in a row give an empty word. At most kMaxCommandWords are kept.
std::vector<std::string> SplitCommandTail(const std::string& tail);

// The words of the tester's command line (the program's arguments). Exactly two
// arguments are taken as they stand, upper-cased: the archive, then the mode, so
// an archive path holding a blank names the archive instead of splitting into
// words that name no file (which would end the run with status 0 and pass an
// untested upload). Any other command line is joined with single blanks, as DOS
// passed it, and split by SplitCommandTail.
std::vector<std::string> CommandWords(const std::vector<std::string>& arguments);

// The tester's command line: its own options, which come before the archive
// and the mode and make it a two-argument line, then the words.
struct TesterCommandLine {
  bool understood = true;          // false: an option without its value, or options
                                   // followed by anything but an archive and a mode
  std::string label;               // --label PATH, as given; empty without it
  bool places = false;             // --places
  std::string archive;             // the archive argument exactly as given, in the
                                   // two-argument form; empty otherwise
  std::vector<std::string> words;  // as CommandWords gives them
};
TesterCommandLine ReadTesterCommandLine(const std::vector<std::string>& arguments);

// Pads line with blanks to the start of the next print zone: its length becomes
// the next multiple of 14 above it (always at least one blank).
void PadToNextZone(std::string& line);

// A number as the print rule writes it: a sign position (blank or "-"), the
// digits, one trailing blank.
std::string NumberText(int32_t value);

// " ", then from the next zone mark + name (+ duplicate path).
std::string MemberLine(const std::string& mark, const std::string& name,
                       const std::string& duplicate_path = "");

// duplicates, "Duplicate file(s) out of", members, "Total Files" in their
// zones.
std::string CountLine(int32_t duplicates, int32_t members);

// percentage, "% Duplication of existing BBS files".
std::string PercentageLine(int32_t percentage);

// " Deleting ", then the name from the next zone.
std::string DeletionLine(const std::string& name);

// duplicates x 100 / members, rounded to the nearest integer, halves to even.
// REQUIRES: members > 0.
int16_t DuplicationPercentage(int32_t duplicates, int32_t members);

// Yes when an allowed-duplicates entry (upper-cased, trailing blanks removed)
// matches a member: "#" + CRC text, or any other marker character + name, both
// sides compared without trailing blanks. An entry without a value matches
// nothing.
bool AllowedEntryMatches(const std::string& entry, const std::string& crc_text,
                         const std::string& name);
