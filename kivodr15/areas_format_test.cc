// How the area report writes names and sizes: UTF-8 kept, other high bytes as
// code page 437, control and override characters never reaching a terminal,
// a spreadsheet or a page as anything but text; sizes in units of 1024.
#include "areas_format.h"

#include <gtest/gtest.h>

#include <string>

#include "areas_names.h"

namespace {

// Checks the name and size helpers against tables of exact expected strings, then runs all four
// report writers on one small report built by hand. The name cases send the same bytes through
// each format's own function, because the escaping differs: what one format replaces, another may
// escape or keep. The writers' results are searched for telling fragments, save the CSV, whose
// rows are compared whole. The tests share no state and can run in any order.
TEST(AreaNames, EachFormatWritesANameAsText) {
  // The bytes go in and the other four are what each function must return. Inputs with control
  // bytes are given a length, since a literal holding a NUL would otherwise end there. The two
  // bytes C2 9B are one character and so give one underscore, not two.
  const struct {
    const char* what;
    std::string bytes, shown, json, csv, html;
  } cases[] = {
      {"plain", "/bbs/dl1/A.ZIP", "/bbs/dl1/A.ZIP", "\"/bbs/dl1/A.ZIP\"", "/bbs/dl1/A.ZIP",
       "/bbs/dl1/A.ZIP"},
      {"UTF-8 kept", "/bbs/M\xC3\xBCsik/", "/bbs/M\xC3\xBCsik/", "\"/bbs/M\xC3\xBCsik/\"",
       "/bbs/M\xC3\xBCsik/", "/bbs/M\xC3\xBCsik/"},
      {"code page 437 where no UTF-8 stands: 82h is \xC3\xA9, 81h \xC3\xBC", "CAF\x82\x81.ZIP",
       "CAF\xC3\xA9\xC3\xBC.ZIP", "\"CAF\xC3\xA9\xC3\xBC.ZIP\"", "CAF\xC3\xA9\xC3\xBC.ZIP",
       "CAF\xC3\xA9\xC3\xBC.ZIP"},
      {"a lone lead byte and an overlong form are code page 437", "\xC3 \xC0\xAF",
       "\xE2\x94\x9C \xE2\x94\x94\xC2\xBB", "\"\xE2\x94\x9C \xE2\x94\x94\xC2\xBB\"",
       "\xE2\x94\x9C \xE2\x94\x94\xC2\xBB", "\xE2\x94\x9C \xE2\x94\x94\xC2\xBB"},
      {"control bytes, DEL and a C1 control", std::string("A\x1b[2J\r\nB\x7f\xC2\x9B", 11),
       "A_[2J__B__", "\"A\\u001b[2J\\u000d\\u000aB\\u007f\\u009b\"", "A_[2J__B__", "A_[2J__B__"},
      {"a NUL byte", std::string("A\0B", 3), "A_B", "\"A\\u0000B\"", "A_B", "A_B"},
      {"a right-to-left override", "EVIL\xE2\x80\xAEPIZ.EXE", "EVIL_PIZ.EXE",
       "\"EVIL\xE2\x80\xAEPIZ.EXE\"", "EVIL_PIZ.EXE", "EVIL_PIZ.EXE"},
      {"a line separator",
       "A\xE2\x80\xA8"
       "B",
       "A\xE2\x80\xA8"
       "B",
       "\"A\\u2028B\"",
       "A\xE2\x80\xA8"
       "B",
       "A\xE2\x80\xA8"
       "B"},
      {"quotes, markup and separators", "a\"<b>&c,'d\\e", "a\"<b>&c,'d\\e",
       "\"a\\\"<b>&c,'d\\\\e\"", "\"a\"\"<b>&c,'d\\e\"", "a&quot;&lt;b&gt;&amp;c,&#39;d\\e"},
      {"a formula", "=HYPERLINK(\"x\")", "=HYPERLINK(\"x\")", "\"=HYPERLINK(\\\"x\\\")\"",
       "\"'=HYPERLINK(\"\"x\"\")\"", "=HYPERLINK(&quot;x&quot;)"},
      {"formula marks", "+1-@", "+1-@", "\"+1-@\"", "'+1-@", "+1-@"},
      {"empty", "", "", "\"\"", "", ""},
  };
  for (const auto& test : cases) {
    // Names the case in the message of a failed check, as the loop's checks share the same lines.
    SCOPED_TRACE(test.what);
    EXPECT_EQ(ShownName(test.bytes), test.shown);
    EXPECT_EQ(JsonString(test.bytes), test.json);
    EXPECT_EQ(CsvField(test.bytes), test.csv);
    EXPECT_EQ(HtmlText(test.bytes), test.html);
    // Text already made fit to show has to pass through unchanged, so a second call cannot decode
    // it again as code page 437.
    EXPECT_EQ(ShownName(test.shown), test.shown) << "shown once is shown for good";
  }
}

TEST(AreaNames, WidthCountsCharacters) {
  EXPECT_EQ(ShownWidth("ABC"), 3u);
  // Six bytes but five characters, as the u with two dots takes two bytes.
  EXPECT_EQ(ShownWidth("M\xC3\xBCsik"), 5u);
  // Each of the two bytes becomes a two-byte character, so four bytes count as a width of 2.
  EXPECT_EQ(ShownWidth(ShownName("\x82\x81")), 2u);
}

TEST(AreaNames, SizesInUnitsOf1024RoundedHalfUp) {
  const struct {
    uint64_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1075, "1.0 KiB"},        // 1.0498
      {1076, "1.1 KiB"},        // 1.0508
      {1048524, "1023.9 KiB"},  // below 1023.95 KiB
      {1048525, "1.0 MiB"},     // 1023.95 KiB rounds into the next unit
      {3 * 1048576 + 314573, "3.3 MiB"},
      {uint64_t{5} << 30, "5.0 GiB"},
      {uint64_t{1} << 40, "1.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  // 1048525 / 1024 is about 1023.9502, which would round to 1024.0 KiB, so the next unit is used.
  // The largest value, one byte short of 16777216 TiB, has no larger unit to move to.
  for (const auto& test : cases) EXPECT_EQ(ShownSize(test.bytes), test.shown) << test.bytes;
}

// Empty reports are whole documents too, in every format.
TEST(AreaFormats, AnEmptyAreaGivesWholeDocuments) {
  AreaReport report;
  GroupFigures folder, uploads;
  folder.name = "";  // an empty path list line: the current folder
  uploads.uploads = true;
  // The uploads go last, as the group numbers expect; here they get number 2.
  report.groups = {folder, uploads};
  ReportSource source{"C:\\BBS\\PATHS.LST", "C:\\BBS\\DB"};
  std::string text = TextReport(report, false);
  EXPECT_NE(text.find("(current folder)"), std::string::npos) << text;
  EXPECT_NE(text.find("No archive is wholly redundant."), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(TextReport(report, true).find("\x1b[1m"), std::string::npos);
  std::string json = JsonReport(report, source);
  // The path has single backslashes, and JSON doubles each one.
  EXPECT_NE(json.find("\"path_list\": \"C:\\\\BBS\\\\PATHS.LST\""), std::string::npos) << json;
  // A folder with an empty name must stay an empty string, distinct from the null looked for next.
  EXPECT_NE(json.find("\"folder\": \"\","), std::string::npos);
  EXPECT_NE(json.find("\"folder\": null,"), std::string::npos);
  // The empty list is still written, as the last item before the closing brace.
  EXPECT_NE(json.find("\"redundant_archives\": []\n}"), std::string::npos) << json;
  std::string csv = CsvReport(report);
  // Skips the header by starting after the first CR LF. Each group row has fourteen zeros and five
  // blanks; the total row has a fifteenth zero, for the duplicate groups, and four blanks.
  EXPECT_EQ(csv.substr(csv.find("\r\n") + 2),
            "folder,1,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,,\r\n"
            "uploads,2,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,,\r\n"
            "total,,,,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,,,,\r\n");
  std::string html = HtmlReport(report, source);
  EXPECT_NE(html.find("No archive is wholly redundant."), std::string::npos);
  EXPECT_NE(html.find("C:\\BBS\\DB"), std::string::npos);
}

}  // namespace
