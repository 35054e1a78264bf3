/*
 * Turns names of unknown encoding and byte counts into text for the report formats.
 * ForEachCharacter is the one place where bytes become characters; ShownName, DecodedName and
 * JsonString differ only in what they do with each character it hands them. CsvField and HtmlText
 * start from ShownName and then quote or escape for their format, so they must be given raw names,
 * not text already escaped. ShownSize stands apart and deals only with numbers.
 */
#include "areas_names.h"

#include <cstdio>

#include "screen.h"

namespace {

// The code point of a valid UTF-8 sequence at text[at], with its length; false
// where the bytes there are no valid sequence (overlong forms, surrogates and
// code points past U+10FFFF included).
bool DecodeUtf8(const std::string& text, size_t at, uint32_t& code_point, size_t& length) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t lead = byte(at);
  uint32_t minimum = 0;
  // C0h and C1h could only start overlong forms, and F5h and up would pass U+10FFFF, so neither is
  // accepted as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07u, minimum = 0x10000;
  } else {
    return false;
  }
  // Must come before the loop, which reads up to length bytes from at without a check of its own.
  if (at + length > text.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    // Each further byte adds six bits: C3h A9h starts as 3 and becomes 3 * 64 + 29h = E9h.
    code_point = code_point << 6 | (byte(at + i) & 0x3Fu);
  }
  // The minimum catches overlong forms that the lead byte lets through: E0h 80h 80h gives 0, below
  // 800h. The upper limit is needed for F4h, since F4h 90h 80h 80h gives 110000h.
  return code_point >= minimum && code_point <= 0x10FFFF &&
         !(code_point >= 0xD800 && code_point <= 0xDFFF);
}

bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Covers the embeddings and overrides U+202A to U+202E and the isolates U+2066 to U+2069, with the
// characters that end them.
bool IsOverride(uint32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// Calls emit(code point, its UTF-8 bytes) for each character of the name.
template <typename Emit>
void ForEachCharacter(const std::string& bytes, Emit emit) {
  for (size_t at = 0; at < bytes.size();) {
    uint8_t byte = static_cast<uint8_t>(bytes[at]);
    uint32_t code_point = 0;
    size_t length = 0;
    if (byte < 0x80) {
      emit(uint32_t{byte}, bytes.substr(at, 1));
      at += 1;
    } else if (DecodeUtf8(bytes, at, code_point, length)) {
      emit(code_point, bytes.substr(at, length));
      at += length;
    } else {
      // Only this one byte is taken as code page 437, and decoding is tried again at the next. So
      // 82h before "A" gives "é" and then "A". The character is decoded back from UTF-8 because
      // emit needs its code point too.
      std::string character = Cp437ToUtf8(byte);
      DecodeUtf8(character, 0, code_point, length);
      emit(code_point, character);
      at += 1;
    }
  }
}

}  // namespace

std::string ShownName(const std::string& bytes) {
  std::string shown;
  ForEachCharacter(bytes, [&](uint32_t c, const std::string& utf8) {
    // A character becomes one "_" however many bytes it had: the three bytes of U+202E leave a
    // single one.
    if (IsControl(c) || IsOverride(c)) {
      shown += '_';
    } else {
      shown += utf8;
    }
  });
  return shown;
}

std::string DecodedName(const std::string& bytes) {
  std::string decoded;
  ForEachCharacter(bytes, [&](uint32_t, const std::string& utf8) { decoded += utf8; });
  return decoded;
}

size_t ShownWidth(const std::string& utf8) {
  size_t width = 0;
  // Counts the bytes that do not continue a character, so "é", two bytes long, adds 1. The text
  // must already be valid UTF-8; raw names have to go through ShownName first.
  for (char c : utf8) width += (static_cast<uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
  return width;
}

std::string JsonString(const std::string& bytes) {
  std::string json = "\"";
  ForEachCharacter(bytes, [&](uint32_t c, const std::string& utf8) {
    if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (IsControl(c) || c == 0x2028 || c == 0x2029) {
      // Six characters and the closing null fit in eight. No code point above U+2029 gets here, so
      // four digits are enough and no surrogate pair is needed.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      json += escape;
    } else {
      json += utf8;
    }
  });
  return json + "\"";
}

std::string CsvField(const std::string& bytes) {
  std::string text = ShownName(bytes);
  // The apostrophe goes in before the quoting, so it ends up inside the quotes: =A,"B" becomes
  // "'=A,""B""".
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
    text.insert(0, "'");
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

std::string HtmlText(const std::string& bytes) {
  std::string html;
  // Going byte by byte is enough, because the five characters are ASCII and the bytes of a longer
  // UTF-8 character are all 80h or above.
  for (char c : ShownName(bytes)) {
    switch (c) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      default:
        html += c;
    }
  }
  return html;
}

std::string ShownSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  unsigned __int128 unit = 1;
  for (size_t i = 0; i < 4; ++i) {
    unit *= 1024;
    // Tenths of the unit, rounded by adding half a unit: 1536 gives (15360 + 512) / 1024 = 15,
    // shown as "1.5 KiB". Each unit starts again from bytes, so nothing is rounded twice; 128 bits
    // keep the product with 10 from overflowing.
    unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + unit / 2) / unit;
    // The test is on the rounded value, so 1048575 bytes, which round to 10240 tenths of a KiB, go
    // on to "1.0 MiB" and never show as "1024.0 KiB". TiB takes whatever is left, however large.
    if (tenths < 10240 || i == 3) {
      auto whole = static_cast<uint64_t>(tenths / 10);
      auto tenth = static_cast<unsigned>(tenths % 10);
      return std::to_string(whole) + "." + std::to_string(tenth) + " " + kUnits[i];
    }
  }
  // Not reached, as the last unit returns in every case; it only gives the function a value at its
  // end.
  return "";
}

std::string ShownGroupName(const GroupFigures& group) {
  // Uploads are tested before the name, so that their group gets its own wording even if its name
  // is empty.
  if (group.uploads) return "(recorded uploads)";
  if (group.name.empty()) return "(current folder)";
  return ShownName(group.name);
}
