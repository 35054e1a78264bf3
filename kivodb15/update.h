// KIVODB15 --update: brings the database in line with the download folders in
// place, while testers go on testing and recording. Archives the catalog does
// not know are indexed as the builder indexes them; archives it knows that are
// gone lose their keys, and archives that changed (length, time or inode) lose
// theirs and are indexed anew; members that testers recorded stay while their
// upload file is there and not in a download folder (where it is that folder's
// archive, indexed once). Records are never taken out of KIVO.DAT and KIVO.PTH:
// with no key naming them no program sees them. The writer lock is held for one
// archive at a time, so a tester never waits long for it.
#pragma once

// Runs the update and ends the program: exit status 0, or 1 when anything
// failed (an archive it could not read is passed over, and the run goes on).
[[noreturn]] void RunUpdate();
