// KIVOIX15 BACKUP FOLDER: a copy of the database of KIVO.CFG (its line 2) in
// FOLDER, consistent while testers write.
#pragma once

#include <string>

// Exit status 0 with the files copied on standard output; 1 with one line on
// standard error when the copy could not be made whole.
int RunBackup(const std::string& folder);
