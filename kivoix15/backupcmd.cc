/*
 * Runs the backup named on the command line: the second configuration line gives the database
 * names, and the copy's result becomes either a list of files or one error line.
 */
#include "backupcmd.h"

#include <cstdio>

#include "backup.h"
#include "config.h"
#include "fatal.h"
#include "indexfail.h"
#include "writerlock.h"

int RunBackup(const std::string& folder) {
  Configuration config;
  ReadConfiguration(2, config);
  BackupResult result = BackupDatabase(DatabaseNamesIn(config.lines[1]), folder);
  // An index failure is told first and returns, so a file failure beside it adds no second line.
  if (result.index_status != 0) {
    WriteErrorLine(IndexFailureWords(result.index_status, IndexFailProgram::kBuilder),
                   result.index_name, IndexFailureReason(result.index_name));
    return 1;
  }
  if (result.failure.error != 0) {
    if (result.failure.error == kWriterLockTimedOut) {
      WriteErrorLine(kWriterLockTimeout, result.failure.name);
    } else if (result.failure.error == kDosLockUnenforced) {
      WriteErrorLine(kWriterLockUnenforced, result.failure.name);
    } else {
      WriteErrorLine(DosErrorName(result.failure.error), result.failure.name, DosHostReason());
    }
    return 1;
  }
  // Reached only when both checks passed, so a failed copy lists no names.
  for (const std::string& name : result.copied) std::printf("%s\n", name.c_str());
  return 0;
}
