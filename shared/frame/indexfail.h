// The index failure window: when opening an index or inserting a key fails,
// every program shows one centred message window naming the failure, waits for
// a key (which returns at once at the end of input: a BBS host gives no
// keyboard) and then takes its ordinary ending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The programs differ only in the words for a status they do not know.
enum class IndexFailProgram { kBuilder, kUploadTester, kAdvertBuilder, kReporter };

// Lines 1 to 10 of the window's message array (element 0 unused).
std::vector<std::string> IndexFailureLines(int16_t status, IndexFailProgram program);

// Draws the window for status and waits for any key.
void ShowIndexFailure(int16_t status, IndexFailProgram program);

// The words of the one line on standard error that tells of the failure
// ("DOS Write error"): the window's second line, the meaning of the status,
// with the status itself after it where the window shows that too.
std::string IndexFailureWords(int16_t status, IndexFailProgram program);

// The host's reason for an index failure, for its line on standard error; when
// the index's folder does not exist (a first run before the database folder
// was made), which folder, and how to make it.
std::string IndexFailureReason(const std::string& index_name);

// The window and the key wait, then the line on standard error naming the index
// ("KIVOFC15: DOS Write error: /bbs/kivo/db/KIVO.NDX"), for a program that goes
// on to an ending and exit status of its own.
void ShowAndReportIndexFailure(int16_t status, IndexFailProgram program,
                               const std::string& index_name);
