// The JSON report: one object, its fields in a fixed order, two blanks of
// indent a level.
#include <string>

#include "areas_format.h"
#include "areas_names.h"

namespace {

// Writes the report as JSON text by joining strings, with no JSON library. Field puts a name
// before a value that is already JSON, so strings must come through JsonString, numbers through
// Number and nested objects through their own helper. JsonReport writes the frame and the lists,
// and Figures supplies the same block of fields for each folder and for the totals. Indents and
// commas are written by hand, so a new field needs its own separator.
std::string Field(const char* name, const std::string& value) {
  return std::string("\"") + name + "\": " + value;
}

// The two overloads keep the full range of signed and unsigned 64-bit figures. An argument of
// plain int would match both equally well and not compile.
std::string Number(uint64_t n) { return std::to_string(n); }
std::string Number(int64_t n) { return std::to_string(n); }

// Stays on one line inside its parent, for example {"compressed": 100, "uncompressed": 250}.
std::string Bytes(const ByteCount& bytes) {
  return "{" + Field("compressed", Number(bytes.compressed)) + ", " +
         Field("uncompressed", Number(bytes.uncompressed)) + "}";
}

// Uploads give null and an empty path list line gives "", so a reader can tell the two apart; the
// wording meant for people is not used here.
std::string GroupName(const GroupFigures& group) {
  return group.uploads ? "null" : JsonString(group.name);
}

// The figures of a group, each field on its own line at indent.
std::string Figures(const GroupFigures& g, const std::string& indent) {
  // An array, not a map, because its order is the order of the output. The values are finished
  // JSON, numbers and objects alike.
  const std::pair<const char*, std::string> fields[] = {
      {"archives", Number(g.archives)},
      {"members", Number(g.members)},
      {"members_with_copy", Number(g.members_with_copy)},
      {"copy_bytes", Bytes(g.copy_bytes)},
      {"redundant_members", Number(g.redundant_members)},
      {"reclaimable_bytes", Bytes(g.reclaimable)},
      {"redundant_archives", Number(g.redundant_archives)},
      {"redundant_archive_bytes", Number(g.redundant_archive_bytes)},
      {"gone_archives", Number(g.gone_archives)},
      {"gone_members", Number(g.gone_members)},
      {"changed_archives", Number(g.changed_archives)},
      {"changed_members", Number(g.changed_members)},
  };
  std::string text;
  for (const auto& [name, value] : fields) {
    // The separator goes before each field but the first, so the text ends without a comma or line
    // end and the caller adds what follows.
    text += (text.empty() ? "" : ",\n") + indent + Field(name, value);
  }
  return text;
}

// Both fields are present in either case: archive is null when no single archive is named, and
// folders is [] when no group is listed.
std::string CopiesIn(const AreaReport& report, const RedundantArchive& archive) {
  std::string folders;
  for (size_t group : archive.copies_groups) {
    folders += (folders.empty() ? "" : ", ") + GroupName(report.groups[group]);
  }
  std::string one = archive.copies_archive.empty() ? "null" : JsonString(archive.copies_archive);
  return "{" + Field("archive", one) + ", " + Field("folders", "[" + folders + "]") + "}";
}

std::string Redundant(const AreaReport& report, const RedundantArchive& archive) {
  const GroupFigures& group = report.groups[archive.group];
  // The blanks are those of an object inside a list at the second level: four before the braces,
  // six before the fields.
  return "    {\n      " + Field("archive", JsonString(archive.name)) + ",\n      " +
         Field("folder", GroupName(group)) + ",\n      " +
         Field("uploads", group.uploads ? "true" : "false") + ",\n      " +
         Field("size", Number(archive.size)) + ",\n      " +
         Field("members", Number(archive.members)) + ",\n      " +
         Field("copies_in", CopiesIn(report, archive)) + "\n    }";
}

}  // namespace

std::string JsonReport(const AreaReport& report, const ReportSource& source) {
  std::string json = "{\n";
  // Field adds no quotes to a value, so this string brings its own, while the version below comes
  // out as the number 1.
  json += "  " + Field("report", "\"kivo-areas\"") + ",\n";
  json += "  " + Field("version", "1") + ",\n";
  json += "  " + Field("path_list", JsonString(source.path_list)) + ",\n";
  json += "  " + Field("database", JsonString(source.database)) + ",\n";
  json += "  \"folders\": [";
  for (size_t i = 0; i < report.groups.size(); ++i) {
    const GroupFigures& group = report.groups[i];
    // The std::string turns the choice of separator into an object that + can join to the literal
    // after it; two plain literals cannot be added.
    json += std::string(i == 0 ? "\n" : ",\n") + "    {\n      " +
            Field("folder", GroupName(group)) + ",\n      " +
            Field("uploads", group.uploads ? "true" : "false") + ",\n" + Figures(group, "      ") +
            "\n    }";
  }
  json += "\n  ],\n";
  json += "  \"totals\": {\n" + Figures(report.totals, "    ") + ",\n    " +
          Field("duplicate_groups", Number(report.duplicate_groups)) + "\n  },\n";
  json += "  \"redundant_archives\": [";
  for (size_t i = 0; i < report.redundant.size(); ++i) {
    json += (i == 0 ? "\n" : ",\n") + Redundant(report, report.redundant[i]);
  }
  // An empty list closes on the line it was opened on, as []; otherwise the bracket gets a line of
  // its own after the last object.
  json += report.redundant.empty() ? "]\n" : "\n  ]\n";
  json += "}\n";
  return json;
}
