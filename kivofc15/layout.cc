/*
 * Turns the program's arguments into the words the tester acts on, and builds the text of its
 * report and host-file lines. Arguments pass through ReadTesterCommandLine, which takes leading
 * options off and hands the rest to CommandWords; unless exactly two remain, SplitCommandTail cuts
 * the joined text at blanks. The line builders append one item, pad to the next zone, then append
 * the next, so the order of those calls fixes the columns. No state is kept between calls.
 */
#include "layout.h"

#include <cmath>

#include "dostext.h"

std::vector<std::string> SplitCommandTail(const std::string& tail) {
  std::string text = UpperCase(tail);  // ASCII letters only, as DOS upper-cases it
  size_t first = text.find_first_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first);
  text += ' ';  // so that the last word is complete
  std::vector<std::string> words;
  size_t start = 0;
  size_t blank;
  // Once eleven words are held the loop ends and the rest of the tail is dropped without a sign to
  // the caller.
  while (words.size() < kMaxCommandWords && (blank = text.find(' ', start)) != std::string::npos) {
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  return words;
}

std::vector<std::string> CommandWords(const std::vector<std::string>& arguments) {
  if (arguments.size() == 2) return {UpperCase(arguments[0]), UpperCase(arguments[1])};
  std::string tail;
  for (size_t i = 0; i < arguments.size(); ++i) tail += (i > 0 ? " " : "") + arguments[i];
  return SplitCommandTail(tail);
}

TesterCommandLine ReadTesterCommandLine(const std::vector<std::string>& arguments) {
  TesterCommandLine line;
  size_t at = 0;
  bool options = false;
  for (; at < arguments.size(); ++at) {
    if (arguments[at] == "--places") {
      line.places = true;
    } else if (arguments[at] == "--label" && at + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like: "--label --places" makes "--places" the
      // label and leaves places false.
      line.label = arguments[++at];
    } else if (arguments[at] == "--label") {
      line.understood = false;
      return line;
    } else {
      break;
    }
    options = true;
  }
  std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(at),
                                arguments.end());
  if (options && rest.size() != 2) {
    line.understood = false;
    return line;
  }
  // Kept before CommandWords upper-cases it, so that the caller can look for a file of exactly
  // this name first.
  if (rest.size() == 2) line.archive = rest[0];
  line.words = CommandWords(rest);
  return line;
}

void PadToNextZone(std::string& line) {
  // The division rounds down before one is added, so length 13 becomes 14, but 14 becomes 28.
  line.resize((line.size() / kPrintZoneWidth + 1) * kPrintZoneWidth, ' ');
}

std::string NumberText(int32_t value) {
  // Widened to 64 bits before the sign is turned, because the lowest int32_t has no positive
  // counterpart in 32 bits.
  std::string digits = std::to_string(value < 0 ? -static_cast<int64_t>(value) : value);
  return (value < 0 ? "-" : " ") + digits + " ";
}

std::string MemberLine(const std::string& mark, const std::string& name,
                       const std::string& duplicate_path) {
  std::string line = " ";
  PadToNextZone(line);
  return line + mark + name + duplicate_path;
}

std::string CountLine(int32_t duplicates, int32_t members) {
  std::string line = NumberText(duplicates);
  PadToNextZone(line);
  line += "Duplicate file(s) out of";
  PadToNextZone(line);
  line += NumberText(members);
  PadToNextZone(line);
  return line + "Total Files";
}

std::string PercentageLine(int32_t percentage) {
  std::string line = NumberText(percentage);
  PadToNextZone(line);
  return line + "% Duplication of existing BBS files";
}

std::string DeletionLine(const std::string& name) {
  std::string line = " Deleting ";
  PadToNextZone(line);
  return line + name;
}

int16_t DuplicationPercentage(int32_t duplicates, int32_t members) {
  // Computed in double, since the product by 100 could overflow int32_t.
  double share = static_cast<double>(duplicates) * 100.0 / static_cast<double>(members);
  // nearbyint follows the current rounding mode, by default halves to even: 1 of 8 is 12.5 and
  // gives 12, 3 of 8 is 37.5 and gives 38.
  return static_cast<int16_t>(std::nearbyint(share));
}

bool AllowedEntryMatches(const std::string& entry, const std::string& crc_text,
                         const std::string& name) {
  std::string value = entry.size() > 1 ? TrimTrailingBlanks(entry.substr(1)) : std::string();
  if (value.empty()) return false;
  // entry[0] exists here, because an empty entry has already returned false. Case is not folded,
  // so a name in lower case does not match an upper-cased entry.
  const std::string& compared = entry[0] == '#' ? crc_text : name;
  return TrimTrailingBlanks(compared) == value;
}
