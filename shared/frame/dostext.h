// The two text rules every program of the suite applies to names, command words
// and lines it reads: letters are upper-cased as DOS does it (ASCII a-z only,
// every other byte as it is), and trailing blanks are removed.
#pragma once

#include <string>

// Upper-cases ASCII letters a-z.
std::string UpperCase(const std::string& text);

// Text without its trailing blanks (only blanks, 20h; other bytes stay).
std::string TrimTrailingBlanks(const std::string& text);
