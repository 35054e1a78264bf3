// Errors that stop a program: a file error that the program does not handle
// itself. The terminal is put back first, then one line goes to standard error,
//   KIVODB15: File not found: /bbs/paths.lst
// (program, the error's name, the name involved), and the program ends with
// exit status 1, distinct from the upload tester's 0, 2 and 3. The name is
// shown as the host file it resolves to (HostName), so a name built
// DOS-style (/bbs/kivo/db\KIVO.DAT) reads /bbs/kivo/db/KIVO.DAT.
#pragma once

#include <cstdint>
#include <string>

// The name every report of this process carries ("KIVODB15").
void SetProgramName(const std::string& name);
const std::string& ProgramName();

// Registers the function that runs first in every fatal report: the terminal
// layer puts the terminal back there and, for a window program, prints its
// final screen. Only one hook is kept; nullptr removes it.
void SetBeforeFatalHook(void (*hook)());

// Writes the report's line "PROGRAM: what: name" on standard error and goes on:
// for a failure after which the program takes its own ending.
// reason, when given, is the host's own words for the failure, written after
// the name in brackets: "KIVODB15: Access denied: /var/lib/kivo/KIVO.DAT
// (Permission denied)".
void WriteErrorLine(const std::string& what, const std::string& name,
                    const std::string& reason = "");

// Writes "PROGRAM: text" on standard error as it stands: a line of the
// program's own words, naming no file (the update's summary).
void WriteProgramLine(const std::string& text);

// Stops the program with "PROGRAM: what: name". Never returns.
[[noreturn]] void FatalError(const std::string& what, const std::string& name,
                             const std::string& reason = "");

// The same, naming a DOS error code ("File not found") and the host's reason
// for it.
[[noreturn]] void FatalFileError(int16_t dos_error, const std::string& name);
