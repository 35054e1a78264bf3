// The HTML page: self-contained (its style and its few lines of script inside
// it, no network, no other file), readable without script. Every number's
// cell carries its exact value in data-value, by which a column sorts.
#include <algorithm>
#include <string>

#include "areas_format.h"
#include "areas_names.h"

namespace {

// Builds the HTML report as one string. HtmlReport lays the page out from top to bottom: style,
// summary, bar chart, folder table, table of wholly redundant archives, then the script. The
// helpers share no state: each takes the finished AreaReport and returns a piece of markup, tables
// being put together from cell helpers. Text from names is escaped once, by HtmlText, before it
// reaches a cell; the cell helpers add it as it stands. Archives point at their folders by index
// into report.groups.
constexpr char kStyle[] = R"(
body { font-family: sans-serif; margin: 1.5em; color: #111; background: #fff; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; }
th { background: #e8e8e8; } td.n, th.n { text-align: right; } td.n { white-space: nowrap; }
tfoot td { font-weight: bold; }
th[data-sort] { cursor: pointer; }
.chart { display: grid; grid-template-columns: max-content 1fr max-content; gap: 0.3em 0.6em;
         align-items: center; max-width: 60em; }
.bar { display: block; height: 1.1em; background: #3a6fb0; min-width: 1px; }
.chart .name { overflow-wrap: anywhere; }
)";

// Sorts a table's body by the column whose heading is clicked: numbers by
// their data-value, names by their text; a second click reverses.
constexpr char kScript[] = R"(
document.querySelectorAll("table.sortable").forEach(function (table) {
  table.querySelectorAll("th").forEach(function (th, column) {
    th.setAttribute("data-sort", "");
    th.addEventListener("click", function () {
      var body = table.tBodies[0], rows = Array.prototype.slice.call(body.rows);
      var down = th.getAttribute("data-sort") !== "up";
      table.querySelectorAll("th").forEach(function (h) { h.setAttribute("data-sort", ""); });
      th.setAttribute("data-sort", down ? "up" : "down");
      rows.sort(function (a, b) {
        var x = a.cells[column], y = b.cells[column], vx = x.dataset.value, vy = y.dataset.value;
        var order = vx !== undefined ? Number(vx) - Number(vy)
                                     : x.textContent.localeCompare(y.textContent);
        return down ? order : -order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
)";

// A template, so that signed and unsigned counts both reach the std::to_string overload of their
// own type. The value stands twice: as the sort key and as the shown text.
template <typename N>
std::string NumberCell(N n) {
  return "<td class=\"n\" data-value=\"" + std::to_string(n) + "\">" + std::to_string(n) + "</td>";
}

// The shown text is rounded, so sorting must use the exact bytes in data-value: 1536 is shown as
// "1.5 KiB" but sorts as 1536, after 900 shown as "900 B".
std::string SizeCell(uint64_t bytes) {
  return "<td class=\"n\" data-value=\"" + std::to_string(bytes) + "\">" + ShownSize(bytes) +
         "</td>";
}

// Takes markup, not a raw name: nothing is escaped here, so a caller must pass the result of
// HtmlText, GroupHtml or CopiesIn. With no data-value on the cell, the script sorts the column by
// its text.
std::string NameCell(const std::string& html) { return "<td class=\"name\">" + html + "</td>"; }

// Uploads and the empty path list line have no name of their own to show, so they take the wording
// of ShownGroupName. Any other name goes to HtmlText raw, because HtmlText applies ShownName
// itself.
std::string GroupHtml(const GroupFigures& group) {
  return group.uploads || group.name.empty() ? HtmlText(ShownGroupName(group))
                                             : HtmlText(group.name);
}

// The fourteen cells must stay in the order of kFolderHeadings, whose first heading, the folder,
// is written by the caller. A figure added or moved here needs the same change there, or the
// numbers stand under the wrong heading. Both the group rows and the total row use this.
std::string FigureCells(const GroupFigures& g) {
  return NumberCell(g.archives) + NumberCell(g.members) + NumberCell(g.members_with_copy) +
         SizeCell(g.copy_bytes.compressed) + SizeCell(g.copy_bytes.uncompressed) +
         NumberCell(g.redundant_members) + SizeCell(g.reclaimable.compressed) +
         SizeCell(g.reclaimable.uncompressed) + NumberCell(g.redundant_archives) +
         SizeCell(g.redundant_archive_bytes) + NumberCell(g.gone_archives) +
         NumberCell(g.gone_members) + NumberCell(g.changed_archives) +
         NumberCell(g.changed_members);
}

// The script takes a heading's position among all th elements of the table as the index of the
// cell to sort by. That holds while there is a single heading row and the body has only td cells;
// a second heading row would shift the index.
constexpr char kFolderHeadings[] =
    "<tr><th>folder</th><th class=\"n\">archives</th><th class=\"n\">members</th>"
    "<th class=\"n\">with a copy</th><th class=\"n\">their size</th>"
    "<th class=\"n\">unpacked</th><th class=\"n\">redundant copies</th>"
    "<th class=\"n\">removing them frees</th><th class=\"n\">unpacked</th>"
    "<th class=\"n\">wholly redundant archives</th><th class=\"n\">deleting them frees</th>"
    "<th class=\"n\">gone archives</th><th class=\"n\">their members</th>"
    "<th class=\"n\">changed archives</th><th class=\"n\">their members</th></tr>";

std::string FoldersTable(const AreaReport& report) {
  std::string html = "<table id=\"folders\" class=\"sortable\">\n<thead>" +
                     std::string(kFolderHeadings) + "</thead>\n<tbody>\n";
  for (size_t i = 0; i < report.groups.size(); ++i) {
    // The row and the bar that Chart draws for the same group carry the same data-group, since
    // both take GroupNumber of the same index.
    const GroupFigures& group = report.groups[i];
    html += "<tr data-group=\"" + std::to_string(GroupNumber(i)) + "\">" +
            NameCell(GroupHtml(group)) + FigureCells(group) + "</tr>\n";
  }
  // The totals stand in the table's foot, not its body: the script reorders only the rows of the
  // first tBodies entry, so this row stays last whatever column is sorted.
  html += "</tbody>\n<tfoot><tr id=\"total\"><td>total</td>" + FigureCells(report.totals) +
          "</tr></tfoot>\n</table>\n";
  return html;
}

// One bar a group: what removing its redundant copies frees, against the
// largest of them.
std::string Chart(const AreaReport& report) {
  // Starts at 1, not 0, because it is the divisor below: with no groups, or none that frees
  // anything, the bars come out as 0.0% instead of dividing by zero.
  uint64_t largest = 1;
  for (const GroupFigures& group : report.groups) {
    largest = std::max(largest, group.reclaimable.compressed);
  }
  std::string html =
      "<div class=\"chart\" id=\"chart\" role=\"img\" aria-label=\"what removing the redundant "
      "copies frees, by folder\">\n";
  for (size_t i = 0; i < report.groups.size(); ++i) {
    const GroupFigures& group = report.groups[i];
    // The product with 1000 is taken in 128 bits, as it could overflow 64 bits for very large
    // sums. The division rounds down: 5 bytes against a largest of 8 gives 625, written below as
    // "62.5%". The largest group gets 1000, which is "100.0%", so no bar is wider than its column.
    uint64_t bytes = group.reclaimable.compressed;
    // Tenths of a per cent, so that a small folder still shows a sliver.
    uint64_t permille =
        static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 1000 / largest);
    html += "<span class=\"name\">" + GroupHtml(group) + "</span>";
    html += "<span><span class=\"bar\" data-group=\"" + std::to_string(GroupNumber(i)) +
            "\" data-value=\"" + std::to_string(bytes) +
            "\" style=\"width:" + std::to_string(permille / 10) + "." +
            std::to_string(permille % 10) + "%\"></span></span>";
    html += "<span>" + ShownSize(bytes) + "</span>\n";
  }
  return html + "</div>\n";
}

// A single archive that holds the copies is named by itself; only when copies_archive is empty are
// the folders listed. "folders" is used from two groups up, as in "folders A, B".
std::string CopiesIn(const AreaReport& report, const RedundantArchive& archive) {
  if (!archive.copies_archive.empty()) return HtmlText(archive.copies_archive);
  std::string html = archive.copies_groups.size() > 1 ? "folders " : "folder ";
  for (size_t i = 0; i < archive.copies_groups.size(); ++i) {
    // The entries are indexes into report.groups, so they hold only for the report they came with.
    html += (i == 0 ? "" : ", ") + GroupHtml(report.groups[archive.copies_groups[i]]);
  }
  return html;
}

std::string RedundantTable(const AreaReport& report) {
  // An empty list gives a sentence with an id of its own instead of a table with headings and no
  // rows.
  if (report.redundant.empty())
    return "<p id=\"no-redundant\">No archive is wholly redundant.</p>\n";
  std::string html =
      "<table id=\"redundant\" class=\"sortable\">\n<thead><tr><th>archive</th><th>folder</th>"
      "<th class=\"n\">size</th><th class=\"n\">members</th><th>copies stay in</th></tr>"
      "</thead>\n<tbody>\n";
  for (const RedundantArchive& archive : report.redundant) {
    // The row follows the five headings above: archive, folder, size, members, where the copies
    // stay. The archive's name is escaped here, while GroupHtml and CopiesIn return text already
    // escaped.
    html += "<tr>" + NameCell(HtmlText(archive.name)) +
            NameCell(GroupHtml(report.groups[archive.group])) + SizeCell(archive.size) +
            NumberCell(archive.members) + NameCell(CopiesIn(report, archive)) + "</tr>\n";
  }
  return html + "</tbody>\n</table>\n";
}

// Each figure sits in a span whose data-value is the exact number, so a rounded size can still be
// read to the byte. All of them come from report.totals except the number of shared CRCs, which
// belongs to the report as a whole.
std::string Summary(const AreaReport& report) {
  const GroupFigures& t = report.totals;
  return "<ul id=\"summary\">\n<li>Deleting <span data-value=\"" +
         std::to_string(t.redundant_archives) + "\">" + std::to_string(t.redundant_archives) +
         "</span> wholly redundant archives frees <span data-value=\"" +
         std::to_string(t.redundant_archive_bytes) + "\">" + ShownSize(t.redundant_archive_bytes) +
         "</span>.</li>\n<li>Removing every redundant copy (<span data-value=\"" +
         std::to_string(t.redundant_members) + "\">" + std::to_string(t.redundant_members) +
         "</span> members of <span data-value=\"" + std::to_string(report.duplicate_groups) +
         "\">" + std::to_string(report.duplicate_groups) +
         "</span> shared CRCs, one of each kept) frees <span data-value=\"" +
         std::to_string(t.reclaimable.compressed) + "\">" + ShownSize(t.reclaimable.compressed) +
         "</span>.</li>\n</ul>\n";
}

}  // namespace

std::string HtmlReport(const AreaReport& report, const ReportSource& source) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Where the duplicates are</title>\n<style>" +
      std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>Where the duplicates are</h1>\n";
  // Both file names come from the configuration and may hold any character, so they are escaped
  // like archive names.
  html += "<p>The archives of the path list <code>" + HtmlText(source.path_list) +
          "</code> as the database <code>" + HtmlText(source.database) +
          "</code> records them and their central directories show them now. Members of "
          "archives that are gone or have changed are counted apart, never as copies.</p>\n";
  html += Summary(report);
  html += "<h2>What removing the redundant copies frees, by folder</h2>\n" + Chart(report);
  html += "<h2>Folders</h2>\n" + FoldersTable(report);
  html +=
      "<h2>Wholly redundant archives</h2>\n<p>Deleting them loses no member: a copy of each "
      "of their members stays in another archive.</p>\n" +
      RedundantTable(report);
  // The script comes after the tables because it looks them up as soon as it runs; placed in the
  // head it would find none and no heading would react to a click.
  html += "<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return html;
}
