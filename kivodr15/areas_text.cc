// The text table for the terminal.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "areas_format.h"
#include "areas_names.h"

namespace {

// Lays the report out as plain text in aligned columns. TextReport puts the folder table first,
// then the wholly redundant archives or a line saying there are none, then the totals as
// sentences. Both tables collect finished strings in a Table, which works out its widths only when
// Lines is called, after the last row is in. The bold flag is passed down from the caller, and
// without it no escape codes are written.
constexpr char kBold[] = "\x1b[1m";
constexpr char kPlain[] = "\x1b[0m";

// A table of cells; columns are right-aligned where right says so.
class Table {
 public:
  explicit Table(std::vector<bool> right) : right_(std::move(right)) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  // Needs two passes, since the first row cannot be padded before the widest cell of each column
  // is known. Widths are counted in characters, not bytes, so names with accents still line up.
  std::string Lines(bool bold, size_t heading_rows, bool last_in_bold) const {
    std::vector<size_t> widths;
    for (const auto& row : rows_) {
      // Rows may differ in length; the widths grow to the longest, and a new column starts at 0.
      widths.resize(std::max(widths.size(), row.size()), 0);
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], ShownWidth(row[i]));
    }
    std::string text;
    for (size_t r = 0; r < rows_.size(); ++r) {
      // Bold goes to the first heading_rows rows and, if last_in_bold is set, to the last one,
      // which is why a total must be added last.
      bool strong = bold && (r < heading_rows || (last_in_bold && r + 1 == rows_.size()));
      std::string line;
      for (size_t i = 0; i < rows_[r].size(); ++i) {
        const std::string& cell = rows_[r][i];
        // Cannot go below zero, as the width is the largest over all rows, this one included.
        std::string pad(widths[i] - ShownWidth(cell), ' ');
        if (i > 0) line += "  ";
        // A column past the end of right_ is left-aligned instead of read out of range.
        line += i < right_.size() && right_[i] ? pad + cell : cell + pad;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // The escape codes go on after padding and trimming: they take no room on the screen, and
      // inside a cell they would be counted in its width.
      text += strong ? kBold + line + kPlain + "\n" : line + "\n";
    }
    return text;
  }

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

std::string Count(int64_t n) { return std::to_string(n); }

// The order must match the eleven headings in FoldersTable. Sizes are the compressed ones only,
// and gone and changed show members, not archives.
std::vector<std::string> FolderRow(const std::string& name, const GroupFigures& g) {
  return {name,
          Count(g.archives),
          Count(g.members),
          Count(g.members_with_copy),
          ShownSize(g.copy_bytes.compressed),
          Count(g.redundant_members),
          ShownSize(g.reclaimable.compressed),
          Count(g.redundant_archives),
          ShownSize(g.redundant_archive_bytes),
          Count(g.gone_members),
          Count(g.changed_members)};
}

std::string FoldersTable(const AreaReport& report, bool bold) {
  Table table({false, true, true, true, true, true, true, true, true, true, true});
  // Each heading is split over two rows and read downwards: "with a" over "copy", "redundant" over
  // "archives". Both rows need all eleven cells to stay in step.
  table.Add({"", "", "", "with a", "their", "redundant", "", "redundant", "", "", ""});
  table.Add({"folder", "archives", "members", "copy", "size", "copies", "frees", "archives",
             "frees", "gone", "changed"});
  for (const GroupFigures& group : report.groups)
    table.Add(FolderRow(ShownGroupName(group), group));
  // Added last because Lines is asked below to set the last row in bold, besides the two heading
  // rows.
  table.Add(FolderRow("total", report.totals));
  return table.Lines(bold, 2, true);
}

// A single named archive comes before any list of folders. The indexes are those of report.groups,
// and the names are already fit to show, so they are not passed through ShownName again.
std::string CopiesIn(const AreaReport& report, const RedundantArchive& archive) {
  if (!archive.copies_archive.empty()) return ShownName(archive.copies_archive);
  std::string text;
  for (size_t group : archive.copies_groups) {
    if (!text.empty()) text += ", ";
    text += ShownGroupName(report.groups[group]);
  }
  return (archive.copies_groups.size() > 1 ? "folders " : "folder ") + text;
}

std::string RedundantTable(const AreaReport& report, bool bold) {
  Table table({true, true, false, false});
  table.Add({"size", "members", "archive", "copies stay in"});
  // Rows keep the order of report.redundant; nothing is sorted here, so the words "largest first"
  // in TextReport rely on the order it comes in.
  for (const RedundantArchive& archive : report.redundant) {
    table.Add({ShownSize(archive.size), Count(archive.members), ShownName(archive.name),
               CopiesIn(report, archive)});
  }
  // One heading row and no total, so the last archive must not be set in bold.
  return table.Lines(bold, 1, false);
}

// Only 1 takes the singular; zero gives "0 members".
std::string Plural(int64_t n, const char* one, const char* many) {
  return Count(n) + " " + (n == 1 ? one : many);
}

std::string Totals(const AreaReport& report) {
  const GroupFigures& t = report.totals;
  std::string text;
  text += "Deleting " +
          Plural(t.redundant_archives, "wholly redundant archive", "wholly redundant archives") +
          " frees " + ShownSize(t.redundant_archive_bytes) + ".\n";
  text += "Removing every redundant copy (" + Plural(t.redundant_members, "member", "members") +
          " of " + Plural(report.duplicate_groups, "CRC", "CRCs") + " shared by " +
          Plural(t.members_with_copy, "member", "members") + ", one of each kept) frees " +
          ShownSize(t.reclaimable.compressed) + " (" + ShownSize(t.reclaimable.uncompressed) +
          " unpacked).\n";
  // Decided by members, not archives: a gone archive without indexed members still gets the first
  // sentence, which speaks only of indexed members.
  if (t.gone_members == 0 && t.changed_members == 0) {
    text += "No indexed member's archive is gone or has changed.\n";
  } else {
    text += "Counted apart, never as copies: " + Plural(t.gone_members, "member", "members") +
            " of " + Plural(t.gone_archives, "archive", "archives") + " gone, " +
            Plural(t.changed_members, "member", "members") + " of " +
            Plural(t.changed_archives, "archive", "archives") +
            " changed since they were indexed.\n";
  }
  return text;
}

}  // namespace

std::string TextReport(const AreaReport& report, bool bold) {
  std::string text = FoldersTable(report, bold);
  text += "\n";
  if (report.redundant.empty()) {
    text += "No archive is wholly redundant.\n";
  } else {
    // The std::string makes the first operand an object, so that the literals after it can be
    // joined with +. Bold is ended before the line end, so it does not run into the table.
    text += (bold ? std::string(kBold) : "") +
            "Wholly redundant archives, largest first: deleting them loses no member" +
            (bold ? kPlain : "") + "\n";
    text += RedundantTable(report, bold);
  }
  text += "\n" + Totals(report);
  return text;
}
