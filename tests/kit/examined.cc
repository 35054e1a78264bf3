#include "examined.h"

#include <algorithm>
#include <sstream>

#include "e2ekit.h"

namespace examined {

std::vector<std::string> Listing(const std::string& out) {
  const std::string zone(14, ' ');
  std::vector<std::string> texts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first member follows the banner on its line.
    size_t at = line.find(zone);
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
    bool nested =
        r.label.size() > nested_end.size() && r.label[0] == '(' &&
        r.label.compare(r.label.size() - nested_end.size(), nested_end.size(), nested_end) == 0;
    if (r.label == archive || nested) rows.emplace_back(r.name, r.crc, r.label);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<Row> RowsOf(const std::vector<writers::Entry>& entries, const std::string& label) {
  std::vector<Row> rows;
  for (const writers::Entry& entry : entries) {
    if (entry.crc_text == "00000000") continue;
    std::string field = entry.name.substr(0, 12);
    field.resize(12, ' ');
    rows.emplace_back(field, entry.crc_text, label);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

bool OneLineFrom(const std::string& err, const std::string& program) {
  return err.rfind(program + ": ", 0) == 0 && err.find('\n') == err.size() - 1;
}

}  // namespace examined
