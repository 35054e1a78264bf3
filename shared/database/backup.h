// A backup of a database that is consistent while testers write: the files
// are copied while the writer lock of each index is held, after the repair
// that the next writer makes, so that the copy never holds an operation half
// done, and no tester's record without its key.
#pragma once

#include <string>
#include <vector>

#include "dbfiles.h"

struct BackupResult {
  FileFailure failure;              // the first file that could not be copied
  int16_t index_status = 0;         // a repair that failed, for the index failure window
  std::string index_name;           // the index whose repair failed
  std::vector<std::string> copied;  // the files written into the folder
};

// Copies KIVO.NDX, KIVO.DAT, KIVO.PTH and, when they are there, KIVO-BBA.NDX
// and KIVO.ADN into folder (each under a temporary name, renamed into place
// when complete), holding both indexes' writer locks meanwhile.
BackupResult BackupDatabase(const DatabaseNames& names, const std::string& folder);
