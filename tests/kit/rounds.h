// Rounds of upload testers recording into one database at once, as a
// multi-line BBS runs them: the uploads of a round, the status each calls for,
// and the checks that the database stayed sound and every run's report block
// whole. Used by the tests of 16 testers on one disk and on a Gluster volume.
#pragma once

#include <cstddef>
#include <string>

#include "e2ekit.h"

namespace rounds {

constexpr int kUploadMembers = 50;

// A member's content: its kind and two numbers ("db 7 3 payload").
std::string Content(const std::string& kind, int a, int b);

// Duplicates in upload i, known in advance: 0, 3, 6 or 9 of its 50 members
// copy members of a database built from Content("db", i, m) members.
int DuplicatesIn(int upload);

// The status for d duplicates of 50 with the threshold 13 and deletion on: no
// duplicates 0; 3 (6%) and 6 (12%) accepted, 2; 9 (18%) declined, 3.
int ExpectedStatus(int duplicates);

// Upload i of a round: its duplicates copy database members; the rest are its
// own (or, when overlapping, shared by all uploads), new in every round.
std::string Upload(int i, bool overlapping, int round);

// The database in folder is sound: the checker (run by site, on the index in
// folder) finds nothing, one record per key, and every key's record carries
// the key's CRC. Keys of the tool's (data 0, no record) are left out. The
// records are read from records_folder (the same folder when empty). Returns
// the number of keys.
size_t ExpectSound(const e2e::Installation& site, const std::string& folder,
                   const std::string& records_folder = "");

// Testers appending to one report at once: each run's block reaches the file
// in one write, so every block between two rule lines is one run's whole, from
// its upload's name to its verdict; there are runs of them.
void ExpectWholeBlocks(const std::string& report_path, size_t runs);

}  // namespace rounds
