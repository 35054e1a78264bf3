// How the area report writes names and sizes in each of its formats.
//
// Names (path list lines, archive names) are bytes, and many come from
// strangers. Their bytes are read as UTF-8 where they form valid UTF-8 (Linux
// names are), and any other byte from 80h up as its code page 437 character
// (the names inside DOS-era archives), so every name comes out as UTF-8 text.
// For people (text, CSV, HTML) a control character (00h-1Fh, 7Fh, U+0080 to
// U+009F) or a bidirectional override is shown as "_", as KIVO-DUP.LST shows
// control bytes: no name can move the cursor, split a line or turn text
// around. JSON keeps every character, control characters as \u escapes.
#pragma once

#include <cstdint>
#include <string>

#include "areas_count.h"

// The name as UTF-8 for people: control and override characters as "_".
std::string ShownName(const std::string& bytes);

// The name as UTF-8 with every character kept.
std::string DecodedName(const std::string& bytes);

// How many characters a UTF-8 text shows (its code points).
size_t ShownWidth(const std::string& utf8);

// A JSON string literal of the name, quotes included: " and \ escaped, and
// every control character (U+0000 to U+001F, U+007F to U+009F) and the line
// separators U+2028 and U+2029 as \u escapes.
std::string JsonString(const std::string& bytes);

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line end,
// quotes doubled. A text that begins with =, +, - or @ gets a leading '
// so that a spreadsheet never takes a name for a formula.
std::string CsvField(const std::string& bytes);

// The name as HTML text: & < > " ' as character references.
std::string HtmlText(const std::string& bytes);

// A size for people: "512 B" below 1 KiB, else one decimal in KiB, MiB, GiB
// or TiB (units of 1024), rounded half up: 1536 is "1.5 KiB".
std::string ShownSize(uint64_t bytes);

// A group's name for people: the path list line, "(current folder)" for an
// empty line, "(recorded uploads)" for the uploads.
std::string ShownGroupName(const GroupFigures& group);
