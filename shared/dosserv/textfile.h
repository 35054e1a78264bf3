// Text files as the DOS programs read and write them, over the DOS services
// layer: lines written end in CR LF; lines read end at LF, a CR before the LF is
// dropped, a last line without a line end is still a line, and a byte 1Ah (the
// DOS end-of-file mark) ends the file. So files written on DOS or on Linux read
// alike.
#pragma once

#include <string>

#include "dosserv.h"

// The longest line a text file may hold (line end not counted): the settings
// files hold names and switches, and a longer line is a wrong file, never
// a setting to read whole.
constexpr size_t kTextLineLimit = 65536;
extern const char kTextLineTooLong[];  // the fatal report's text for such a file

struct TextReader {
  DosHandle handle = kNoHandle;
  std::string buffer;   // bytes read from the file and not yet handed out
  size_t position = 0;  // next byte of buffer
  bool end_of_file = false;
  int16_t error = 0;           // a read error, which also ends the file
  bool line_too_long = false;  // a line passed kTextLineLimit, which ends the file
};

// Opens a text file for reading with the given sharing mode (read access).
int16_t TextOpen(const std::string& name, DosShare share, TextReader& reader);

// The same, for the settings files (KIVO.CFG, the path list, KIVO.ADN): only an
// ordinary file is opened, also behind a symbolic link; a directory, a named
// pipe or a device is 5 (access denied), and opening never waits on a pipe.
int16_t TextOpenRegular(const std::string& name, DosShare share, TextReader& reader);

// True at the end of the file (nothing more to read: EOF in BASIC terms).
bool TextAtEnd(TextReader& reader);

// Reads one line without its line end. Returns false, leaving line empty, when
// the file had no further line ("Input past end of file"), or when the line is
// longer than kTextLineLimit (line_too_long tells; the file ends there).
bool TextReadLine(TextReader& reader, std::string& line);

void TextClose(TextReader& reader);

// Writes text followed by CR LF at the handle's position; 0 or a DOS error.
int16_t TextWriteLine(DosHandle handle, const std::string& text);

// Lines gathered in memory and written to the handle in large writes: the
// bytes are those TextWriteLine would write line by line. The writer of a
// file flushes it before it closes it.
struct TextWriter {
  DosHandle handle = kNoHandle;
  std::string buffer;  // lines not yet written
};

// Adds text and CR LF; writes the gathered lines once they reach 64 KiB.
// 0 or the DOS error of that write.
int16_t TextBufferLine(TextWriter& writer, const std::string& text);

// TextBufferLine(writer, TextSafe(text)), without the copy.
int16_t TextBufferSafeLine(TextWriter& writer, const std::string& text);

// Writes the gathered lines; 0 or a DOS error.
int16_t TextFlush(TextWriter& writer);

// Writes every byte below 20h of text as "_": names from uploaded archives never
// split or end a text line.
std::string TextSafe(const std::string& text);
