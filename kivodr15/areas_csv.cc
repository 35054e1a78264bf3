// The CSV table: one header, then a row per folder, the uploads, the totals
// and each wholly redundant archive. Groups are numbered in report order; an
// archive row names its group by number and by name.
#include <string>
#include <vector>

#include "areas_format.h"
#include "areas_names.h"

namespace {

// Builds the whole table in one string, a row at a time. CsvReport puts each row together as a
// list of fields, which Line joins and ends. A full row has 23 fields: four from Row, fourteen
// from Figures or kNoFigures, and five appended last. The names in this header, the order in
// Figures and the appended lists must therefore change together, or values land under the wrong
// heading.
constexpr char kHeader[] =
    "record,group,folder,archive,archives,members,members_with_copy,copy_compressed,"
    "copy_uncompressed,redundant_members,reclaimable_compressed,reclaimable_uncompressed,"
    "redundant_archives,redundant_archive_bytes,gone_archives,gone_members,changed_archives,"
    "changed_members,duplicate_groups,archive_size,archive_members,copies_in_archive,"
    "copies_in_groups";

// Joins the fields as they stand, with no quoting, so a name that may hold a comma or a quote has
// to pass through CsvField first.
std::string Line(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    line += fields[i];
  }
  return line + "\r\n";
}

template <typename N>
std::string Number(N n) {
  return std::to_string(n);
}

// The figures' columns, archives to changed_members.
std::vector<std::string> Figures(const GroupFigures& g) {
  return {Number(g.archives),
          Number(g.members),
          Number(g.members_with_copy),
          Number(g.copy_bytes.compressed),
          Number(g.copy_bytes.uncompressed),
          Number(g.redundant_members),
          Number(g.reclaimable.compressed),
          Number(g.reclaimable.uncompressed),
          Number(g.redundant_archives),
          Number(g.redundant_archive_bytes),
          Number(g.gone_archives),
          Number(g.gone_members),
          Number(g.changed_archives),
          Number(g.changed_members)};
}

std::vector<std::string> Row(const std::string& record, const std::string& group,
                             const std::string& folder, const std::string& archive) {
  return {record, group, folder, archive};
}

void Append(std::vector<std::string>& row, const std::vector<std::string>& more) {
  row.insert(row.end(), more.begin(), more.end());
}

// One blank for each value Figures returns; a figure added there needs another blank here, or the
// archive columns shift left.
const std::vector<std::string> kNoFigures(14, "");

}  // namespace

std::string CsvReport(const AreaReport& report) {
  std::string csv = std::string(kHeader) + "\r\n";
  for (size_t i = 0; i < report.groups.size(); ++i) {
    const GroupFigures& group = report.groups[i];
    std::vector<std::string> row =
        Row(group.uploads ? "uploads" : "folder", Number(GroupNumber(i)), CsvField(group.name), "");
    Append(row, Figures(group));
    Append(row, {"", "", "", "", ""});
    csv += Line(row);
  }
  std::vector<std::string> total = Row("total", "", "", "");
  Append(total, Figures(report.totals));
  // The count of duplicate groups is for the whole report, so folder and upload rows leave this
  // column blank.
  Append(total, {Number(report.duplicate_groups), "", "", "", ""});
  csv += Line(total);
  for (const RedundantArchive& archive : report.redundant) {
    std::string groups;
    // Indices 0 and 2 become "1 3": the space keeps the list in one field without quotes.
    for (size_t group : archive.copies_groups) {
      groups += (groups.empty() ? "" : " ") + Number(GroupNumber(group));
    }
    // The archive's group is an index into report.groups and must lie within it; only the printed
    // number starts at 1.
    std::vector<std::string> row =
        Row("redundant_archive", Number(GroupNumber(archive.group)),
            CsvField(report.groups[archive.group].name), CsvField(archive.name));
    Append(row, kNoFigures);
    Append(row, {"", Number(archive.size), Number(archive.members),
                 CsvField(archive.copies_archive), groups});
    csv += Line(row);
  }
  return csv;
}
