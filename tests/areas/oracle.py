#!/usr/bin/env python3
"""The area report worked out a second way, from the archives themselves.

    oracle.py MANIFEST

MANIFEST (JSON) names the folders of the path list, every archive the database
was built from (where it is now, which group it belongs to, and a copy of it as
it was when it was indexed), and the three reports KIVODR15 --areas wrote:
text, CSV and JSON. Python's zipfile reads the archives; the rules of the
report are applied here on their own, and every number of the three reports
is compared with the one worked out here. Exit status 0 when all agree; 1,
with each difference on standard output, when any does not.
"""

import csv
import io
import json
import os
import re
import sys
import zipfile

FIELD = 12


def name_field(name):
    return (name.encode("cp437", "replace")[:FIELD]).ljust(FIELD, b" ")


def bare(name):
    return name.rsplit("/", 1)[-1]


def is_zip(name):
    return name.upper().endswith(".ZIP")


def recorded_field(name):
    return name_field(bare(name) if is_zip(name) else name)


def indexed_members(path):
    """What the builder indexed of an archive: (nested bare name or None, CRC,
    name field), one for each entry with a CRC and each member of a nested
    archive."""
    members = []
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            if info.CRC != 0:
                members.append((None, info.CRC, recorded_field(info.filename)))
        for info in archive.infolist():
            if not is_zip(info.filename):
                continue
            with zipfile.ZipFile(io.BytesIO(archive.read(info))) as inner:
                for member in inner.infolist():
                    if member.CRC != 0:
                        members.append((bare(info.filename), member.CRC,
                                        name_field(member.filename)))
    return members


class Archive:
    def __init__(self, entry, uploads):
        self.path = entry["path"]
        self.group = entry["group"]
        self.recorded = indexed_members(entry["built"])
        self.there = os.path.exists(self.path)
        self.entries = []
        if self.there:
            self.size = os.path.getsize(self.path)
            with zipfile.ZipFile(self.path) as archive:
                self.entries = [(i.filename, i.CRC, i.compress_size, i.file_size)
                                for i in archive.infolist()]
        self.units = []       # (nested entry or None, CRC, entry index)
        self.changed = set()  # recorded members that no longer stand
        self.blocked = False
        if self.there:
            self.judge()

    def judge(self):
        taken = [False] * len(self.entries)
        for nested, crc, field in self.recorded:
            if nested is not None:
                continue
            fits = [i for i, (name, c, _, _) in enumerate(self.entries)
                    if c == crc and recorded_field(name) == field]
            free = [i for i in fits if not taken[i]]
            if free:
                taken[free[0]] = True
                self.units.append((None, crc, free[0]))
            elif not fits:
                self.changed.add((nested, crc, field))
        seen = set()
        for nested, crc, field in self.recorded:
            if nested is None:
                continue
            entry = next((i for i, e in enumerate(self.entries)
                          if is_zip(e[0]) and bare(e[0]) == nested), None)
            if entry is None or not taken[entry]:
                self.changed.add((nested, crc, field))
            elif (entry, crc, field) not in seen:
                seen.add((entry, crc, field))
                self.units.append((entry, crc, entry))
        for i, (name, crc, _, unpacked) in enumerate(self.entries):
            if not taken[i] and (crc != 0 or unpacked != 0):
                self.blocked = True


FIGURES = ["archives", "members", "members_with_copy", "copy_compressed", "copy_uncompressed",
           "redundant_members", "reclaimable_compressed", "reclaimable_uncompressed",
           "redundant_archives", "redundant_archive_bytes", "gone_archives", "gone_members",
           "changed_archives", "changed_members"]


def work_out(manifest):
    folders = manifest["folders"]
    groups = [dict.fromkeys(FIGURES, 0) for _ in range(len(folders) + 1)]
    archives = [Archive(entry, len(folders)) for entry in manifest["archives"]]
    keep_order = sorted(range(len(archives)), key=lambda a: (archives[a].group,
                                                             archives[a].path.encode()))
    rank = {a: r for r, a in enumerate(keep_order)}
    for a in archives:
        g = groups[a.group]
        if not a.there:
            g["gone_archives"] += 1
            g["gone_members"] += len(set(a.recorded))
            continue
        g["archives"] += 1
        if a.changed:
            g["changed_archives"] += 1
            g["changed_members"] += len(a.changed)
    # Every unit: (archive, index among its units); by CRC, kept first first.
    by_crc = {}
    for number in keep_order:
        for index, (_, crc, _) in enumerate(archives[number].units):
            by_crc.setdefault(crc, []).append((number, index))
    has_copy, redundant = set(), set()
    for units in by_crc.values():
        if len(units) > 1:
            has_copy.update(units)
            redundant.update(units[1:])
    for number, a in enumerate(archives):
        g = groups[a.group]
        nested = {}
        for index, (entry_of_nested, crc, entry) in enumerate(a.units):
            unit = (number, index)
            g["members"] += 1
            packed, unpacked = a.entries[entry][2], a.entries[entry][3]
            if entry_of_nested is not None:
                nested.setdefault(entry, []).append(unit)
            if unit in has_copy:
                g["members_with_copy"] += 1
                if entry_of_nested is None:
                    g["copy_compressed"] += packed
                    g["copy_uncompressed"] += unpacked
            if unit in redundant:
                g["redundant_members"] += 1
                if entry_of_nested is None:
                    g["reclaimable_compressed"] += packed
                    g["reclaimable_uncompressed"] += unpacked
        for entry, members in nested.items():
            own = next((number, i) for i, u in enumerate(a.units) if u[0] is None and u[2] == entry)
            packed, unpacked = a.entries[entry][2], a.entries[entry][3]
            if own not in has_copy and all(m in has_copy for m in members):
                g["copy_compressed"] += packed
                g["copy_uncompressed"] += unpacked
            if own not in redundant and all(m in redundant for m in members):
                g["reclaimable_compressed"] += packed
                g["reclaimable_uncompressed"] += unpacked
    gone = wholly_redundant(archives, keep_order, rank)
    listed = []
    for number, relied_on in gone:
        a = archives[number]
        groups[a.group]["redundant_archives"] += 1
        groups[a.group]["redundant_archive_bytes"] += a.size
        listed.append(place_copies(archives, number, relied_on, gone, rank))
    listed.sort(key=lambda r: (-r["size"], r["archive"].encode()))
    totals = {key: sum(g[key] for g in groups) for key in FIGURES}
    totals["duplicate_groups"] = sum(1 for units in by_crc.values() if len(units) > 1)
    return groups, totals, listed


def wholly_redundant(archives, keep_order, rank):
    holders = {}
    for number, a in enumerate(archives):
        for _, crc, _ in a.units:
            holders.setdefault(crc, set()).add(number)
    deleted, gone = set(), []
    for number in reversed(keep_order):
        a = archives[number]
        if not a.there or a.blocked or not a.units:
            continue
        elsewhere = lambda crc: len(holders[crc] - deleted) >= 2
        nested_entries = {u[2] for u in a.units if u[0] is not None}
        relied_on, fits = set(), True
        for entry_of_nested, crc, entry in a.units:
            if entry_of_nested is None and entry not in nested_entries:
                fits = fits and elsewhere(crc)
                relied_on.add(crc)
        for entry in nested_entries:
            own = next(u[1] for u in a.units if u[0] is None and u[2] == entry)
            if elsewhere(own):
                relied_on.add(own)
                continue
            for u in a.units:
                if u[0] == entry:
                    fits = fits and elsewhere(u[1])
                    relied_on.add(u[1])
        if fits:
            deleted.add(number)
            gone.append((number, relied_on))
    return gone


def place_copies(archives, number, relied_on, gone, rank):
    deleted = {n for n, _ in gone}
    kept = {}
    for crc in relied_on:
        kept[crc] = sorted((n for n, a in enumerate(archives)
                            if n != number and n not in deleted
                            and any(u[1] == crc for u in a.units)), key=rank.get)
    common = set.intersection(*(set(v) for v in kept.values()))
    a = archives[number]
    result = {"archive": a.path, "group": a.group, "size": a.size, "members": len(a.units)}
    if common:
        best = min(common, key=rank.get)
        result["copies_archive"] = archives[best].path
        result["copies_groups"] = [archives[best].group]
        return result
    result["copies_archive"] = None
    common_groups = set.intersection(*({archives[n].group for n in v} for v in kept.values()))
    if common_groups:
        result["copies_groups"] = [min(common_groups)]
    else:
        result["copies_groups"] = sorted({archives[v[0]].group for v in kept.values()})
    return result


# -- the reports ---------------------------------------------------------------

def shown(name):
    return "".join("_" if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in name)


def size(n):
    if n < 1024:
        return f"{n} B"
    unit = 1
    for name in ("KiB", "MiB", "GiB", "TiB"):
        unit *= 1024
        tenths = (n * 10 + unit // 2) // unit
        if tenths < 10240 or name == "TiB":
            return f"{tenths // 10}.{tenths % 10} {name}"


def group_name(folders, g):
    if g == len(folders):
        return "(recorded uploads)"
    return shown(folders[g]) if folders[g] else "(current folder)"


class Checker:
    def __init__(self):
        self.faults = []

    def same(self, where, got, expected):
        if got != expected:
            self.faults.append(f"{where}: the report says {got!r}, the archives {expected!r}")


def check_json(c, report, folders, groups, totals, listed):
    c.same("json folder count", len(report["folders"]), len(groups))
    for i, (got, want) in enumerate(zip(report["folders"], groups)):
        c.same(f"json folder {i} name", got["folder"], folders[i] if i < len(folders) else None)
        c.same(f"json folder {i} uploads", got["uploads"], i == len(folders))
        c.same(f"json folder {i}", flatten(got), want)
    c.same("json totals", dict(flatten(report["totals"]),
                               duplicate_groups=report["totals"]["duplicate_groups"]), totals)
    c.same("json redundant archives", [{
        "archive": r["archive"], "group": group_index(folders, r), "size": r["size"],
        "members": r["members"], "copies_archive": r["copies_in"]["archive"],
        "copies_groups": [folders.index(f) if f is not None else len(folders)
                          for f in r["copies_in"]["folders"]]}
        for r in report["redundant_archives"]], listed)


def group_index(folders, r):
    return len(folders) if r["uploads"] else folders.index(r["folder"])


def flatten(figures):
    out = {}
    for key in FIGURES:
        for whole, part in (("copy_bytes", "copy_"), ("reclaimable_bytes", "reclaimable_")):
            if key.startswith(part):
                out[key] = figures[whole][key[len(part):]]
                break
        else:
            out[key] = figures[key]
    return out


def check_csv(c, text, folders, groups, totals, listed):
    c.same("csv line ends", text.count("\r\n"), text.count("\n"))
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    folder_rows = [r for r in rows if r["record"] in ("folder", "uploads")]
    c.same("csv folder rows", len(folder_rows), len(groups))
    for i, (row, want) in enumerate(zip(folder_rows, groups)):
        c.same(f"csv folder {i} number", row["group"], str(i + 1))
        c.same(f"csv folder {i} name", row["folder"], shown(folders[i]) if i < len(folders) else "")
        c.same(f"csv folder {i}", {k: int(row[k]) for k in FIGURES}, want)
    total = [r for r in rows if r["record"] == "total"]
    c.same("csv total rows", len(total), 1)
    if total:
        c.same("csv totals", {k: int(total[0][k]) for k in list(FIGURES) + ["duplicate_groups"]},
               totals)
    got = [{"archive": r["archive"], "group": int(r["group"]) - 1, "size": int(r["archive_size"]),
            "members": int(r["archive_members"]),
            "copies_archive": r["copies_in_archive"] or None,
            "copies_groups": [int(g) - 1 for g in r["copies_in_groups"].split()]}
           for r in rows if r["record"] == "redundant_archive"]
    c.same("csv redundant archives", got, [dict(r, archive=shown(r["archive"]),
                                                copies_archive=r["copies_archive"] and
                                                shown(r["copies_archive"])) for r in listed])


def check_text(c, text, folders, groups, totals, listed):
    lines = text.split("\n")
    c.same("text has no escape codes", "\x1b" in text, False)
    table = lines[2:2 + len(groups) + 1]
    for i, line in enumerate(table):
        want = groups[i] if i < len(groups) else totals
        name = group_name(folders, i) if i < len(groups) else "total"
        c.same(f"text row {i} name", line.startswith(name + " "), True)
        cells = re.split(r"\s{2,}", line[len(name):].strip())
        c.same(f"text row {i}", cells, [
            str(want["archives"]), str(want["members"]), str(want["members_with_copy"]),
            size(want["copy_compressed"]), str(want["redundant_members"]),
            size(want["reclaimable_compressed"]), str(want["redundant_archives"]),
            size(want["redundant_archive_bytes"]), str(want["gone_members"]),
            str(want["changed_members"])])
    start = next((n for n, line in enumerate(lines) if line.startswith("Wholly redundant")), None)
    rows = lines[start + 2:start + 2 + len(listed)] if start is not None else []
    for r, line in zip(listed, rows):
        where = (shown(r["copies_archive"]) if r["copies_archive"] else
                 ("folders " if len(r["copies_groups"]) > 1 else "folder ") +
                 ", ".join(group_name(folders, g) for g in r["copies_groups"]))
        want = f"{size(r['size'])}  {r['members']}  {shown(r['archive'])}"
        c.same("text redundant row", re.sub(r"\s{2,}", "  ", line.strip()).startswith(want), True)
        c.same("text redundant row copies", line.rstrip().endswith("  " + where), True)
    c.same("text redundant rows", len(rows), len(listed))
    totals_text = "\n".join(lines)
    for phrase in (f"Deleting {totals['redundant_archives']} wholly redundant archive",
                   f"frees {size(totals['redundant_archive_bytes'])}.",
                   f"({totals['redundant_members']} member",
                   f"of {totals['duplicate_groups']} CRC",
                   f"shared by {totals['members_with_copy']} member",
                   f"frees {size(totals['reclaimable_compressed'])} "
                   f"({size(totals['reclaimable_uncompressed'])} unpacked)",
                   f"{totals['gone_members']} member", f"of {totals['gone_archives']} archive",
                   f"{totals['changed_members']} member",
                   f"of {totals['changed_archives']} archive"):
        c.same(f"text totals: {phrase}", phrase in totals_text, True)


def main():
    with open(sys.argv[1]) as f:
        manifest = json.load(f)
    folders = manifest["folders"]
    groups, totals, listed = work_out(manifest)
    reports = manifest["reports"]
    c = Checker()
    with open(reports["json"], encoding="utf-8") as f:
        check_json(c, json.load(f), folders, groups, totals, listed)
    with open(reports["csv"], encoding="utf-8", newline="") as f:
        check_csv(c, f.read(), folders, groups, totals, listed)
    with open(reports["text"], encoding="utf-8") as f:
        check_text(c, f.read(), folders, groups, totals, listed)
    print(json.dumps({"groups": groups, "totals": totals, "redundant": listed}, indent=1))
    for fault in c.faults:
        print("FAULT " + fault)
    return 1 if c.faults else 0


if __name__ == "__main__":
    sys.exit(main())
