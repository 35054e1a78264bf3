// Taking an archive's keys out of the index again: the update's way to forget
// an archive that is gone or changed, and an upload whose file is gone. The
// records stay in KIVO.DAT and KIVO.PTH (the files only grow, as the DOS
// programs left them); with no key naming them, no program sees them.
#pragma once

#include <cstdint>
#include <string>

#include "dbfiles.h"

struct KeyRemoval {
  int32_t removed = 0;  // keys taken out
  int16_t status = 0;   // an index failure, 0 for none
  FileFailure records;  // KIVO.DAT or KIVO.PTH could not be read
};

// Takes out every key whose data is one of the records first .. first+count-1
// and whose record's label belongs to outer_label (LabelBelongsTo): a record
// of another program that took a number of the run (a run intended but never
// written) keeps its key. A record that cannot be read is skipped. Only with
// the writer lock held.
KeyRemoval RemoveRecordKeys(Database& database, int32_t first, int32_t count,
                            const std::string& outer_label);
