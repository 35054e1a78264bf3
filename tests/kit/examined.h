// What the programs made of archives, laid out to be held against what the
// archives hold: the member lines of the upload tester's listing, the
// builder's records of one archive, and the one line a program writes on
// standard error when it fails or leaves something unexamined.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "writers.h"

namespace examined {

// The tester lists each member on standard output as 14 blanks, then its mark
// ("Dup", "Ad" or none), name, CRC text, date text and label run together,
// each followed by a line for a duplicate's path. The member texts (what
// follows the blanks), sorted.
std::vector<std::string> Listing(const std::string& out);

// The member text the tester lists for entry with mark, under label.
std::string Listed(const std::string& mark, const writers::Entry& entry, const std::string& label);

// One member record of the builder: the name field (12 bytes), the CRC text
// and the label.
using Row = std::tuple<std::string, std::string, std::string>;

// The records of the database in db_folder whose label is archive or
// "(NESTED) archive", sorted.
std::vector<Row> RecordsOf(const std::string& db_folder, const std::string& archive);

// The records the builder writes for these entries under label, sorted: none
// for an entry of CRC 0 (a folder or an empty file).
std::vector<Row> RowsOf(const std::vector<writers::Entry>& entries, const std::string& label);

// Yes when err is exactly one line and begins with "PROGRAM: ".
bool OneLineFrom(const std::string& err, const std::string& program);

}  // namespace examined
