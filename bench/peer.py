#!/usr/bin/env python3
"""peer.py: the suite's work as a careful sysop scripts it with Python's standard library.

    peer.py build PATHLIST DB         index every archive of every folder of PATHLIST
    peer.py check DB UPLOAD.ZIP [PERCENT]   look an upload's members up (exit 0, 2 or 3)
    peer.py report DB OUT             write the groups of members sharing a CRC

The benchmarks (bench/run) time it beside the programs. Like the builder, it
reads every *.ZIP of each folder (any case), lists nested ZIPs (members whose
names end in ".ZIP") from memory, and skips members with CRC 0 (directories
and empty files); the label of a nested archive's members is
"(INNER.ZIP) " + the outer archive's path. All rows go in in one transaction
and the CRC gets an index.
"""

import io
import os
import sqlite3
import sys
import zipfile
import zlib

SCHEMA = """
CREATE TABLE IF NOT EXISTS members (
  crc INTEGER NOT NULL,
  name TEXT NOT NULL,
  label TEXT NOT NULL
)"""


def archive_members(archive, label, nested=True):
    """(crc, name, label) of every member of an open ZipFile; with nested,
    the members of the ZIPs inside it too, read from memory."""
    for info in archive.infolist():
        if info.CRC == 0:
            continue
        name = info.filename
        if nested and name.endswith(".ZIP"):
            name = name.rsplit("/", 1)[-1]
            try:
                with zipfile.ZipFile(io.BytesIO(archive.read(info))) as inner:
                    yield from archive_members(inner, f"({name}) {label}", nested=False)
            except (zipfile.BadZipFile, zlib.error) as error:
                print(f"peer: {label}: nested {name}: {error}", file=sys.stderr)
        yield info.CRC, name, label


def folders(path_list):
    with open(path_list, newline="") as lines:
        return [line.rstrip("\r\n") for line in lines]


def build(path_list, db):
    connection = sqlite3.connect(db)
    connection.execute(SCHEMA)
    archives = members = 0
    with connection:  # one transaction
        for folder in folders(path_list):
            try:
                entries = list(os.scandir(folder or "."))
            except OSError as error:
                print(f"peer: {folder}: {error}", file=sys.stderr)
                continue
            for entry in entries:
                if (entry.name.startswith(".") or not entry.name.upper().endswith(".ZIP")
                        or not entry.is_file()):
                    continue
                path = folder + entry.name
                try:
                    with zipfile.ZipFile(path) as archive:
                        rows = list(archive_members(archive, path))
                except (zipfile.BadZipFile, OSError) as error:
                    print(f"peer: {path}: {error}", file=sys.stderr)
                    continue
                connection.executemany("INSERT INTO members VALUES (?, ?, ?)", rows)
                archives += 1
                members += len(rows)
        connection.execute("CREATE INDEX IF NOT EXISTS members_crc ON members (crc)")
    connection.close()
    print(f"archives {archives}\nmembers {members}")
    return 0


def check(db, upload, percent=50):
    connection = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    with zipfile.ZipFile(upload) as archive:
        members = list(archive_members(archive, upload))
    duplicates = 0
    for crc, name, _ in members:
        row = connection.execute("SELECT label FROM members WHERE crc = ? LIMIT 1",
                                 (crc,)).fetchone()
        if row:
            duplicates += 1
            print(f"Dup  {crc:08X} {name:<12} {row[0]}")
        else:
            print(f"     {crc:08X} {name}")
    connection.close()
    share = 100 * duplicates // len(members) if members else 0
    print(f"members {len(members)}\nduplicates {duplicates}\nshare {share}%")
    if duplicates == 0:
        return 0
    return 3 if share >= percent else 2


def report(db, out_path):
    connection = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    query = """
      SELECT m.crc, m.name, m.label FROM members m
      JOIN (SELECT crc FROM members GROUP BY crc HAVING COUNT(*) > 1) USING (crc)
      ORDER BY m.crc, m.rowid"""
    groups = lines = 0
    last = None
    with open(out_path, "w", newline="", encoding="latin-1", errors="replace") as out:
        for crc, name, label in connection.execute(query):
            if crc != last:
                out.write("-" * 112 + "\r\n")
                groups += 1
                last = crc
            out.write(f"{crc:08X}{name[:12]:<12}{label}\r\n")
            lines += 1
    connection.close()
    print(f"groups {groups}\nlines {lines}")
    return 0


def main(argv):
    commands = {"build": (build, 2), "check": (check, 2), "report": (report, 2)}
    if len(argv) < 2 or argv[1] not in commands or len(argv) < 2 + commands[argv[1]][1]:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 64
    function, count = commands[argv[1]]
    args = argv[2:2 + count]
    if argv[1] == "check" and len(argv) > 4:
        args.append(int(argv[4]))
    return function(*args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
