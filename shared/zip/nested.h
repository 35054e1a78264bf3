// Archives nested in an archive: a member whose name ends in ".ZIP" is
// extracted by the extraction tool into the temporary directory KIVO.TMP and its
// own member directory read into the same member table.
//
// Member names come from strangers. A name that could reach outside KIVO.TMP
// once its directory part is stripped (it still holds "\", it is "." or "..", it
// holds a drive colon or a control byte) is refused outright: the tool is not
// run and no name built from it is made, opened, read or deleted.
#pragma once

#include <string>

#include "dosserv_safe.h"
#include "zipdir.h"

extern const char kTempDirectory[];  // "KIVO.TMP"

// Yes when the last four characters are exactly ".ZIP" (upper case).
bool EndsWithZip(const std::string& name);

// The name with its directory part removed: while it holds "/", the part after
// the first "/".
std::string StripDirectoryPart(const std::string& name);

// Yes when a bare member name stays inside the temporary directory.
bool MemberNameIsSafe(const std::string& bare_name);

// Has the tool extract bare_name from outer_archive into the temporary
// directory (which the caller has got ready with DosOpenWorkDirectory),
// appends the extracted archive's members to table with label, and deletes the
// extracted file. When the name is unsafe or the tool made no ordinary file,
// nothing is appended.
void ExtractAndReadInner(const DosWorkDirectory& directory, const std::string& outer_archive,
                         const std::string& bare_name, bool sharing, const std::string& label,
                         MemberTable& table);
