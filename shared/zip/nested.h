// Archives nested in an archive: a member whose name ends in ".ZIP" (in any
// case: "inner.zip", "Inner.Zip") is extracted and its own member directory
// read into the same member table. The
// builder and the upload tester run this one pass; each says what it shows or
// writes along the way through its hooks. The extraction is the tool's: the
// upload tester starts it as a child process, the builder runs the tool's own
// code (shared/unzip/) in its own process, in memory; the same members are
// extracted and read the same way.
//
// One level deep: only the outer archive's own members are expanded; a ZIP
// archive inside a nested one is looked up by its CRC like any member. A
// nested archive that cannot be examined (its name is unsafe, no temporary directory can be had,
// the tool cannot extract it, or its directory cannot be read whole) is never
// taken for an empty one: the pass names it, and the caller fails closed.
//
// Member names come from strangers. A name that could reach outside KIVO.TMP
// once its directory part is stripped (it still holds "\", it is "." or "..", it
// holds a drive colon or a control byte) is refused outright: the tool is not
// run and no name built from it is made, opened, read or deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dosserv_safe.h"
#include "zipdir.h"

extern const char kTempDirectory[];  // "KIVO.TMP"

// Yes when the last four characters are ".ZIP" in any case.
bool EndsWithZip(std::string_view name);

// The name with its directory part removed: while it holds "/", the part after
// the first "/".
std::string StripDirectoryPart(const std::string& name);

// Yes when a bare member name stays inside the temporary directory.
bool MemberNameIsSafe(const std::string& bare_name);

// The label of the members of the nested archive bare_name inside the archive
// labelled outer_label: "(" + bare_name + ") " + outer_label.
std::string NestedLabel(const std::string& bare_name, const std::string& outer_label);

// Yes when a record's label is outer_label itself or the label of an archive
// nested in it. (A member name may hold ") ": a nested label is told by its
// end, never cut at its first ") ".)
bool LabelBelongsTo(const std::string& label, const std::string& outer_label);

// The outer label of a record's label: its own, or for a nested archive's
// member the part after the nested name, cut at the first ") " (a guess where
// the member name holds one: for records whose outer archive's own records,
// which LabelBelongsTo matches exactly, are missing).
std::string OuterLabelGuess(const std::string& label);

// What each program does along the pass; any hook may be left empty.
struct NestedPassHooks {
  // Before a nested archive is extracted (the builder's phase word).
  std::function<void()> starting;
  // No temporary directory could be had for the entry named name (as it
  // stood, directory part included).
  std::function<void(const std::string& name)> no_directory;
  // The temporary directory could not be removed afterwards.
  std::function<void()> not_removed;
  // After each nested archive, with the number of entries it added.
  std::function<void(int32_t added)> finished;
};

// A nested archive of the outer one: its entry's name as listed and without
// its directory part (the name asked for), and the label of its members.
struct NestedArchive {
  std::string outer_archive;
  std::string listed_name;
  std::string bare_name;
  std::string label;
};

// Reads a nested archive's members into table: false when it could not be
// examined (its name is unsafe, it could not be extracted, or its directory
// could not be read whole).
using NestedReading = bool (*)(const NestedArchive& nested, bool sharing,
                               const NestedPassHooks& hooks, MemberTable& table);

// The upload tester's way: the extraction tool, started as a child process
// without a shell, extracts it into KIVO.TMP (or a private directory beside
// it); its file is read there and deleted, and the directory removed.
bool ReadWithTool(const NestedArchive& nested, bool sharing, const NestedPassHooks& hooks,
                  MemberTable& table);

// The builder's way: the tool's own code (shared/unzip/) in this process
// extracts it into memory, at the tool's bounds, and it is read from there:
// no process is started, no file written, no temporary directory made (the
// hooks for one are never called). nested_unzip.cc: a program that starts the
// tool instead never links the decoders' libraries.
bool ReadInProcess(const NestedArchive& nested, bool sharing, const NestedPassHooks& hooks,
                   MemberTable& table);

// A reading of a nested archive that counts as examined: whole, or of a file
// that is no ZIP archive at all (it holds no members to look at).
bool ReadWhole(const DirectoryReading& reading);

// The nested archives of the outer archive that could not be examined, by
// their names as listed before the pass (directory part included).
struct NestedPassResult {
  std::vector<std::string> not_examined;
};

// Expands the nested archives among the outer archive's own entries (all of
// table's entries when the pass starts), appending their members. Each nested entry's name loses
// its directory part in the table (that is the name recorded for it). outer_archive is the name the
// tool extracts from; the members of a nested archive NAME get the label
// "(" + NAME + ") " + outer_label.
NestedPassResult ExpandNestedArchives(MemberTable& table, const std::string& outer_archive,
                                      const std::string& outer_label, bool sharing,
                                      const NestedPassHooks& hooks,
                                      NestedReading reading = ReadWithTool);
