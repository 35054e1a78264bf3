// The area report's four formats, each made whole in memory from the same
// figures: a text table for the terminal, CSV, JSON and one HTML page.
#pragma once

#include <string>

#include "areas_count.h"

// Where the figures came from, as KIVO.CFG names it.
struct ReportSource {
  std::string path_list;  // configuration line 1
  std::string database;   // configuration line 2
};

// Aligned columns, sizes in KiB, MiB and GiB; headings in bold when bold is
// set (a terminal), with no escape code at all otherwise.
std::string TextReport(const AreaReport& report, bool bold);

// One table (RFC 4180, CR LF line ends) of rows of four kinds, told by the
// first field: "folder", "uploads", "total" and "redundant_archive".
std::string CsvReport(const AreaReport& report);

// One JSON object (schema in the manual page).
std::string JsonReport(const AreaReport& report, const ReportSource& source);

// One self-contained page: a bar chart of what removing the redundant copies
// frees in each folder, and the tables, sortable by column with a few lines of
// script and readable without it.
std::string HtmlReport(const AreaReport& report, const ReportSource& source);

// What every format calls a group's place in the report (1 for the first
// folder, the uploads last).
inline size_t GroupNumber(size_t group) { return group + 1; }
