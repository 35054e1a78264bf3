/*
 * Brings what the programs printed or recorded and what the archive's central directory holds into
 * the same shape, so a test can compare the two with plain equality. ReadingOf gathers the
 * directories; RecordsFor and ListingFor turn them into expected rows or texts, while RecordsOf
 * and Listing extract the actual ones. Both sides come back sorted, so the order in which a
 * program visits members does not matter, but a repeated row still counts.
 */
#include "examined.h"

#include <algorithm>
#include <sstream>

#include "e2ekit.h"

namespace examined {

namespace {

// The name after its last "/".
std::string Bare(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// The builder indexes no member of CRC 0 (a folder, an empty file).
bool Indexed(const writers::Entry& entry) { return entry.crc_text != "00000000"; }

// The reading's entries as the programs list them: the archive's own (a nested
// archive's entry under its bare name) with label, then each nested archive's
// with "(BARE) label".
std::vector<std::pair<writers::Entry, std::string>> Labelled(const Reading& reading,
                                                             const std::string& label) {
  std::vector<std::pair<writers::Entry, std::string>> all;
  // The loop works on a copy, so the reading keeps its full names. With "sub/IN.ZIP" nested, that
  // entry becomes "IN.ZIP" while "sub/A.TXT" keeps its folder.
  for (writers::Entry entry : reading.entries) {
    for (const auto& nested : reading.nested) {
      if (entry.name == nested.first) entry.name = Bare(nested.first);
    }
    all.emplace_back(entry, label);
  }
  for (const auto& [name, entries] : reading.nested) {
    for (const writers::Entry& entry : entries) {
      all.emplace_back(entry, "(" + Bare(name) + ") " + label);
    }
  }
  return all;
}

}  // namespace

std::vector<std::string> Listing(const std::string& out) {
  const std::string zone(14, ' ');
  std::vector<std::string> texts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first member follows the banner on its line.
    size_t at = line.find(zone);
    // A line without a run of 14 blanks gives no text.
    if (at != std::string::npos) texts.push_back(line.substr(at + zone.size()));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

std::string Listed(const std::string& mark, const writers::Entry& entry, const std::string& label) {
  return mark + entry.name + entry.crc_text + entry.date_text + label;
}

std::vector<Row> RecordsOf(const std::string& db_folder, const std::string& archive) {
  const std::string nested_end = ") " + archive;
  std::vector<Row> rows;
  for (const e2e::Record& r : e2e::ReadRecords(db_folder)) {
    // The size test comes first because the subtraction after it is unsigned and would wrap on a
    // shorter label.
    bool nested =
        r.label.size() > nested_end.size() && r.label[0] == '(' &&
        r.label.compare(r.label.size() - nested_end.size(), nested_end.size(), nested_end) == 0;
    if (r.label == archive || nested) rows.emplace_back(r.name, r.crc, r.label);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

Reading ReadingOf(const std::string& archive, const std::string& nested_name,
                  const std::string& nested_file) {
  Reading reading{writers::CentralDirectory(archive), {}};
  if (!nested_name.empty()) {
    reading.nested.emplace_back(nested_name, writers::CentralDirectory(nested_file));
  }
  return reading;
}

std::vector<Row> RecordsFor(const Reading& reading, const std::string& path) {
  std::vector<Row> rows;
  for (const auto& [entry, label] : Labelled(reading, path)) {
    if (!Indexed(entry)) continue;
    // The field is exactly 12 bytes: "LONGFILENAME.TXT" is cut to "LONGFILENAME", and "A.TXT" gets
    // seven blanks.
    std::string field = entry.name.substr(0, 12);
    field.resize(12, ' ');
    rows.emplace_back(field, entry.crc_text, label);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> ListingFor(const Reading& reading, const std::string& upload,
                                    int* duplicates) {
  std::vector<std::string> listing;
  int marked = 0;
  for (const auto& [entry, label] : Labelled(reading, upload)) {
    marked += Indexed(entry) ? 1 : 0;
    // A member of CRC 0 stays in the listing without a mark, whereas RecordsFor leaves it out.
    listing.push_back(Listed(Indexed(entry) ? "Dup" : "", entry, label));
  }
  if (duplicates != nullptr) *duplicates = marked;
  std::sort(listing.begin(), listing.end());
  return listing;
}

bool OneLineFrom(const std::string& err, const std::string& program) {
  // On empty text the second test alone would hold, since npos equals the wrapped size() - 1; the
  // prefix test rejects it.
  return err.rfind(program + ": ", 0) == 0 && err.find('\n') == err.size() - 1;
}

}  // namespace examined
