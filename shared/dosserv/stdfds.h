// The start of every program of the suite (and of pkunzip): a host that starts
// a program with a standard descriptor closed (">&-", as some daemons and door
// launchers do) must not let the program's next open take that number, or its
// screen lines would be written into an index or a result file. So descriptors
// 0, 1 and 2 that are closed are opened on /dev/null before anything else.
//
// SIGPIPE and SIGXFSZ are ignored: output to a pipe nobody reads is dropped (the
// write fails with EPIPE) and the run goes on to its verdict and result files; a
// write past a size limit fails as a full disk does.
//
// Linked by the DOS services layer and by pkunzip, which uses none of the DOS
// layers: this module depends on nothing but the host.
#pragma once

// Call as the first line of main().
void GuardStandardDescriptors();
