#include "textfile.h"

namespace {

constexpr uint32_t kChunkBytes = 4096;
constexpr char kDosEndOfFile = '\x1A';

// Reads the next chunk into the reader's buffer. The DOS end-of-file mark ends
// the file where it stands; a read error ends it too (TextReader::error tells).
void FillBuffer(TextReader& reader) {
  if (reader.end_of_file) return;
  reader.buffer.erase(0, reader.position);
  reader.position = 0;
  size_t had = reader.buffer.size();
  reader.buffer.resize(had + kChunkBytes);
  uint32_t got = 0;
  int16_t error = DosRead(reader.handle, reader.buffer.data() + had, kChunkBytes, got);
  reader.buffer.resize(had + got);
  if (error != 0) reader.error = error;
  if (error != 0 || got == 0) reader.end_of_file = true;
  size_t mark = reader.buffer.find(kDosEndOfFile, had);
  if (mark != std::string::npos) {
    reader.buffer.resize(mark);
    reader.end_of_file = true;
  }
}

// A line longer than the limit is refused: the reader forgets the file's rest,
// so a device that never ends a line is not read whole.
bool RefuseLongLine(TextReader& reader, std::string& line) {
  line.clear();
  reader.line_too_long = true;
  reader.end_of_file = true;
  reader.buffer.clear();
  reader.position = 0;
  return false;
}

}  // namespace

const char kTextLineTooLong[] = "Line longer than 64 KiB";

int16_t TextOpen(const std::string& name, DosShare share, TextReader& reader) {
  reader = TextReader{};
  return DosOpen(name, DosAccess::kRead, share, reader.handle);
}

bool TextAtEnd(TextReader& reader) {
  while (reader.position >= reader.buffer.size() && !reader.end_of_file) FillBuffer(reader);
  return reader.position >= reader.buffer.size();
}

bool TextReadLine(TextReader& reader, std::string& line) {
  line.clear();
  if (TextAtEnd(reader)) return false;
  size_t line_feed;
  // One byte more than the limit may be the CR of the line end.
  while ((line_feed = reader.buffer.find('\n', reader.position)) == std::string::npos &&
         !reader.end_of_file) {
    if (reader.buffer.size() - reader.position > kTextLineLimit + 1) break;
    FillBuffer(reader);
  }
  size_t end = line_feed == std::string::npos ? reader.buffer.size() : line_feed;
  line.assign(reader.buffer, reader.position, end - reader.position);
  // A CR before the line end is part of the line end (also when a DOS file
  // stops right after its CR).
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kTextLineLimit) return RefuseLongLine(reader, line);
  reader.position = line_feed == std::string::npos ? end : end + 1;
  return true;
}

void TextClose(TextReader& reader) {
  if (reader.handle != kNoHandle) DosClose(reader.handle);
  reader.handle = kNoHandle;
  reader.buffer.clear();
  reader.position = 0;
  reader.end_of_file = true;
}

int16_t TextWriteLine(DosHandle handle, const std::string& text) {
  std::string line = text + "\r\n";
  uint32_t written = 0;
  int16_t error = DosWrite(handle, line.data(), static_cast<uint32_t>(line.size()), written);
  if (error != 0) return error;
  return written == line.size() ? 0 : kDosDiskFull;
}

namespace {

constexpr size_t kTextWriterBlock = 64 * 1024;

int16_t FlushWhenFull(TextWriter& writer) {
  return writer.buffer.size() >= kTextWriterBlock ? TextFlush(writer) : 0;
}

// Every byte below 20h of text, from `from` on, becomes "_".
void MakeSafeFrom(std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = '_';
  }
}

}  // namespace

int16_t TextBufferLine(TextWriter& writer, const std::string& text) {
  writer.buffer += text;
  writer.buffer += "\r\n";
  return FlushWhenFull(writer);
}

int16_t TextBufferSafeLine(TextWriter& writer, const std::string& text) {
  size_t at = writer.buffer.size();
  writer.buffer += text;
  MakeSafeFrom(writer.buffer, at);
  writer.buffer += "\r\n";
  return FlushWhenFull(writer);
}

int16_t TextFlush(TextWriter& writer) {
  if (writer.buffer.empty()) return 0;
  uint32_t written = 0;
  int16_t error = DosWrite(writer.handle, writer.buffer.data(),
                           static_cast<uint32_t>(writer.buffer.size()), written);
  if (error != 0) return error;
  if (written != writer.buffer.size()) return kDosDiskFull;
  writer.buffer.clear();
  return 0;
}

std::string TextSafe(const std::string& text) {
  std::string safe = text;
  MakeSafeFrom(safe, 0);
  return safe;
}
