#include "config.h"

#include <cmath>
#include <cstdlib>

#include "dosserv.h"
#include "dosserv_safe.h"
#include "dostext.h"
#include "fatal.h"
#include "screen.h"
#include "textfile.h"

namespace {

constexpr char kConfigurationFile[] = "KIVO.CFG";
constexpr size_t kMostDownloadPaths = 999;

// The configuration file's name: in the home directory (the running program's
// own directory) from DOS 3 on, in the current directory under DOS 2.
std::string ConfigurationName(int16_t major) {
  std::string own_path;
  int16_t own_length = 0;
  if (major >= 3) OwnProgramPath(own_path, own_length);
  if (own_length == 0) return kConfigurationFile;
  std::string drive, directory, file_name;
  int16_t has_drive = 0, directory_length = 0, file_name_length = 0;
  SplitPath(own_path, drive, has_drive, directory, directory_length, file_name, file_name_length);
  std::string home = has_drive != 0 ? drive + ":" + directory : directory;
  // The host's "/" stands between directory and name; a root directory ends
  // with its separator already and gets no second one.
  bool ends_with_separator = !home.empty() && (home.back() == '/' || home.back() == '\\');
  return home + (ends_with_separator ? "" : "/") + kConfigurationFile;
}

// The line at the cursor, then a report like every fatal one: a run without its
// settings did nothing, and cron or a BBS host must not take it for a success.
[[noreturn]] void EndForMissingConfiguration(const std::string& name) {
  ConsolePrint(name + " not found!!!", true);
  FatalError(DosErrorName(kDosFileNotFound), name);
}

[[noreturn]] void StopOnReadFailure(const TextReader& reader, const std::string& name) {
  if (reader.error != 0) FatalFileError(reader.error, name);
  if (reader.line_too_long) FatalError(kTextLineTooLong, name);
  FatalError("Input past end of file", name);
}

}  // namespace

void ReadConfiguration(int n, Configuration& config) {
  int16_t major = 0, minor = 0;
  DosVersion(major, minor);
  config = Configuration{};
  config.file_name = ConfigurationName(major);
  config.sharing = major >= 3 && ShareLoaded() == kDosYes;
  // Only a file that is not there is "not found": one the user may not read
  // is reported as what it is, with the host's reason.
  TextReader reader;
  DosShare share = config.sharing ? DosShare::kDenyNone : DosShare::kCompat;
  int16_t error = TextOpenRegular(config.file_name, share, reader);
  if (error == kDosFileNotFound || error == kDosPathNotFound) {
    EndForMissingConfiguration(config.file_name);
  }
  if (error != 0) FatalFileError(error, config.file_name);
  for (int i = 0; i < n; ++i) {
    std::string line;
    if (!TextReadLine(reader, line)) {
      TextClose(reader);
      StopOnReadFailure(reader, config.file_name);
    }
    config.lines.push_back(line);
  }
  TextClose(reader);
}

void ReadPathList(const std::string& name, bool sharing, PathList& list) {
  list = PathList{};
  TextReader reader;
  int16_t error = TextOpenRegular(name, sharing ? DosShare::kDenyNone : DosShare::kCompat, reader);
  if (error == kDosFileNotFound || error == kDosPathNotFound) FatalError("File not found", name);
  if (error != 0) FatalFileError(error, name);
  while (!TextAtEnd(reader)) {
    if (list.directories.size() == kMostDownloadPaths) {
      list.too_long = true;
      ConsolePrint("The maximum of 999 download paths has been exceeded", true);
      break;
    }
    std::string line;
    TextReadLine(reader, line);
    list.directories.push_back(line);
  }
  if (reader.line_too_long) FatalError(kTextLineTooLong, name);
  int16_t read_error = reader.error;
  TextClose(reader);
  if (read_error != 0) FatalFileError(read_error, name);
}

bool SwitchIsOn(const std::string& line) { return UpperCase(line) == "Y"; }

namespace {

size_t SkipDigits(const std::string& text, size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// The end of the longest decimal number starting at start: optional sign,
// digits, optional point and fraction, optional exponent; start when none.
size_t NumberEnd(const std::string& text, size_t start) {
  size_t at = start;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  size_t digits_start = at;
  at = SkipDigits(text, at);
  size_t digits = at - digits_start;
  if (at < text.size() && text[at] == '.') {
    size_t fraction_start = at + 1;
    size_t fraction_end = SkipDigits(text, fraction_start);
    digits += fraction_end - fraction_start;
    if (digits > 0) at = fraction_end;
  }
  if (digits == 0) return start;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    size_t exponent_end = SkipDigits(text, exponent);
    if (exponent_end > exponent) at = exponent_end;
  }
  return at;
}

}  // namespace

int16_t ConvertThreshold(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return 0;
  size_t end = NumberEnd(line, start);
  if (end == start) return 0;
  // strtod reads the same number; nearbyint rounds halves to the even neighbour.
  double value = std::nearbyint(std::strtod(line.substr(start, end - start).c_str(), nullptr));
  if (value <= -32768.0) return -32768;
  if (value >= 32767.0) return 32767;
  return static_cast<int16_t>(value);
}
