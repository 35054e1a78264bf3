// What the programs made of archives, laid out to be held against what the
// archives hold: the member lines of the upload tester's listing, the
// builder's records of one archive, and the one line a program writes on
// standard error when it fails or leaves something unexamined.
#pragma once

#include <string>
#include <tuple>
#include <utility>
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

// What an archive holds by the central directories: its own entries, and for
// each member that is an archive nested in it, that archive's entries.
struct Reading {
  std::vector<writers::Entry> entries;
  std::vector<std::pair<std::string, std::vector<writers::Entry>>> nested;  // member name, entries
};

// The archive's central directory, and that of the archive file nested_file
// (the bytes of member nested_name) when one is given.
Reading ReadingOf(const std::string& archive, const std::string& nested_name = "",
                  const std::string& nested_file = "");

// The records the builder must write for the archive at path: a nested
// archive's entry under its bare name, its members labelled "(BARE) path".
std::vector<Row> RecordsFor(const Reading& reading, const std::string& path);

// The listing the tester must give of the archive tested as upload, where
// every member of a CRC other than 0 is indexed: those marked "Dup", nested
// members labelled "(BARE) upload". duplicates receives how many are marked.
std::vector<std::string> ListingFor(const Reading& reading, const std::string& upload,
                                    int* duplicates = nullptr);

// Yes when err is exactly one line and begins with "PROGRAM: ".
bool OneLineFrom(const std::string& err, const std::string& program);

}  // namespace examined
