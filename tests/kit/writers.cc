/*
 * Makes archives of one staged folder with different ZIP writers and reads them back with Python's
 * zipfile, a reader independent of the project. Stage fills the folder, Write picks the tool's
 * function and CentralDirectory returns the entries. The tools run inside the staged folder, so
 * member names come out relative to it. The archive path should be absolute and outside that
 * folder: a tool that opens a relative one itself would take it from there. A tool's failure is
 * recorded without stopping the test, so the calls still return.
 */
#include "writers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "testkit.h"

namespace writers {

namespace {

// Runs a writer's program (an absolute path) in folder; fails the test on error.
testkit::RunResult RunTool(const std::string& program, const std::vector<std::string>& args,
                           const std::string& folder) {
  testkit::RunResult run = testkit::Run(program, args, folder);
  // A non-fatal check, because the function has to return a value; callers get whatever output
  // there was.
  EXPECT_EQ(run.status, 0) << program << " failed: " << run.err << run.out;
  return run;
}

// The program on PATH; fails the test when it is not installed. Python is
// Debian's own where it is there, ahead of any other on PATH.
std::string Required(const std::string& name) {
  if (name == "python3" && access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  std::string program = FindProgram(name);
  // After this failure the empty path still goes to RunTool, where the start fails with status 127
  // and is recorded as a second failure.
  EXPECT_NE(program, "") << name << " is not installed (tools/install-deps.sh names it)";
  return program;
}

// The folder's own entries in byte order.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order; sorting makes the order of the names given to a tool
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Joined(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  // head is taken by value, so a list the caller passes by name stays unchanged.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Walks the current folder in byte order: folders as entries of their own,
// then what they hold.
const char kPythonWriter[] = R"(
import os, sys, zipfile
archive, method, to_pipe = sys.argv[1], getattr(zipfile, sys.argv[2]), sys.argv[3] == "1"
with zipfile.ZipFile(sys.stdout.buffer if to_pipe else archive, "w", method) as z:
    for top in sorted(os.listdir(".")):
        if not os.path.isdir(top):
            z.write(top)
            continue
        for root, folders, files in os.walk(top):
            folders.sort()
            z.write(root)
            for name in sorted(files):
                z.write(os.path.join(root, name))
)";

// CentralDirectory cuts these lines by position, so the two must change together: 8 CRC digits, a
// blank, 6 date digits as month, day and year (15 March 1996 gives 031596), a blank, then the
// method and flags. The name comes last because it may hold blanks.
const char kPythonReader[] = R"(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    year, month, day = i.date_time[:3]
    print("%08X %02d%02d%02d %d %d %s" %
          (i.CRC, month, day, year % 100, i.compress_type, i.flag_bits, i.filename))
)";

// Sorting puts a folder ahead of what it holds. The "/" added to its name is what makes the entry
// a folder; without it an empty folder would read back as an empty file.
const char kJavaWriter[] = R"(
import java.io.*;
import java.nio.file.*;
import java.util.*;
import java.util.stream.*;
import java.util.zip.*;

public class ZipFolder {
  public static void main(String[] args) throws IOException {
    Path root = Paths.get(".");
    List<Path> paths;
    try (Stream<Path> walk = Files.walk(root)) {
      paths = walk.filter(p -> !p.equals(root)).sorted().collect(Collectors.toList());
    }
    try (ZipOutputStream out = new ZipOutputStream(new FileOutputStream(args[0]))) {
      for (Path path : paths) {
        String name = root.relativize(path).toString().replace(File.separatorChar, '/');
        boolean folder = Files.isDirectory(path);
        ZipEntry entry = new ZipEntry(folder ? name + "/" : name);
        entry.setTime(Files.getLastModifiedTime(path).toMillis());
        out.putNextEntry(entry);
        if (!folder) Files.copy(path, out);
        out.closeEntry();
      }
    }
  }
}
)";

// FileInfoHeader fills in only the base name and leaves the method at Store, so the program sets
// the relative path and, for files, Deflate. Closing the zip writer writes the central directory,
// so its error is checked too. A panic ends the program with a non-zero status, which RunTool
// reports.
const char kGoWriter[] = R"(package main

import (
	"archive/zip"
	"io"
	"os"
	"path/filepath"
)

func main() {
	out, err := os.Create(os.Args[1])
	check(err)
	w := zip.NewWriter(out)
	check(filepath.Walk(".", func(path string, info os.FileInfo, err error) error {
		if err != nil || path == "." {
			return err
		}
		header, err := zip.FileInfoHeader(info)
		if err != nil {
			return err
		}
		header.Name = filepath.ToSlash(path)
		if info.IsDir() {
			header.Name += "/"
		} else {
			header.Method = zip.Deflate
		}
		entry, err := w.CreateHeader(header)
		if err != nil || info.IsDir() {
			return err
		}
		in, err := os.Open(path)
		if err != nil {
			return err
		}
		defer in.Close()
		_, err = io.Copy(entry, in)
		return err
	}))
	check(w.Close())
	check(out.Close())
}

func check(err error) {
	if err != nil {
		panic(err)
	}
}
)";

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty part of PATH stands for the current folder, as in a shell.
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    // X_OK also holds for a folder one may enter, hence the second test.
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate;
    }
  }
  return "";
}

void Stage(const std::string& folder, const Members& members) {
  testkit::MakeDirs(folder);
  for (const auto& [name, content] : members) {
    std::string path = folder + "/" + name;
    // A name ending in "/" makes a folder and its content is ignored. For other names the parent
    // folders are made first, so "A/B.TXT" needs no "A/" entry ahead of it. A name given twice
    // keeps the later content.
    if (!name.empty() && name.back() == '/') {
      testkit::MakeDirs(path);
      continue;
    }
    testkit::MakeDirs(std::filesystem::path(path).parent_path());
    testkit::WriteFile(path, content);
  }
}

void InfoZip(const std::string& folder, const std::string& archive,
             const std::vector<std::string>& options) {
  // zip adds to an archive that already exists, so the path must be a new one if the archive is to
  // hold this folder alone.
  RunTool("/usr/bin/zip",
          Joined(Joined({"-q", "-X"}, options), Joined({"-r", archive}, Entries(folder))), folder);
}

void InfoZipToPipe(const std::string& folder, const std::string& archive) {
  // The name "-" sends the archive to standard output, which Run has made a pipe. zip cannot seek
  // back there to fill in sizes, so they follow the data in descriptors.
  testkit::RunResult run =
      RunTool("/usr/bin/zip", Joined({"-q", "-X", "-r", "-"}, Entries(folder)), folder);
  testkit::WriteFile(archive, run.out);
}

void SevenZip(const std::string& folder, const std::string& archive,
              const std::vector<std::string>& options) {
  // The two -bs options turn off the messages and progress on standard output.
  std::vector<std::string> args = Joined({"a", "-tzip", "-bso0", "-bsp0"}, options);
  args.push_back(archive);
  RunTool(Required("7zz"), Joined(args, Entries(folder)), folder);
}

void PythonZip(const std::string& folder, const std::string& archive, const std::string& method,
               bool to_pipe) {
  // method is the name of a zipfile constant, such as ZIP_STORED, which the script looks up. With
  // to_pipe the script leaves the archive argument unused and its bytes arrive in run.out.
  testkit::RunResult run = RunTool(
      Required("python3"), {"-c", kPythonWriter, archive, method, to_pipe ? "1" : "0"}, folder);
  if (to_pipe) testkit::WriteFile(archive, run.out);
}

void Jar(const std::string& folder, const std::string& archive) {
  RunTool(Required("jar"), Joined({"cf", archive}, Entries(folder)), folder);
}

void JavaZip(const std::string& folder, const std::string& archive) {
  testkit::TempDir source;
  testkit::WriteFile(source / "ZipFolder.java", kJavaWriter);
  // Given a source file, java compiles it in memory and runs it. The source has its own folder
  // because everything in the staged one goes into the archive.
  RunTool(Required("java"), {source / "ZipFolder.java", archive}, folder);
}

bool GoZip(const std::string& folder, const std::string& archive) {
  std::string go = FindProgram("go");
  // Only a missing go gives false, and it records no failure, so the caller can decide what to do
  // without this writer.
  if (go.empty()) return false;
  // A cache and a module folder of its own: the test leaves nothing behind.
  testkit::TempDir build;
  testkit::WriteFile(build / "main.go", kGoWriter);
  // env sets the variables for go alone, leaving the test process's environment as it is. The
  // empty GOFLAGS overrides flags inherited from the caller. A failed build or run is recorded by
  // RunTool, and the result is still true.
  RunTool("/usr/bin/env",
          {"GOCACHE=" + (build / "cache"), "GOPATH=" + (build / "path"), "GOFLAGS=", go, "run",
           build / "main.go", archive},
          folder);
  return true;
}

void Bsdtar(const std::string& folder, const std::string& archive) {
  // -a picks the format by the name's ending, and only ".zip" in lower case.
  testkit::TempDir made;
  RunTool(Required("bsdtar"), Joined({"-a", "-cf", made / "made.zip"}, Entries(folder)), folder);
  // Copying the bytes from the fixed name lets the archive have any name, such as UP.ZIP.
  testkit::WriteFile(archive, testkit::ReadFile(made / "made.zip"));
}

bool Write(Tool tool, const std::vector<std::string>& options, const std::string& folder,
           const std::string& archive) {
  // Only the Python writers use this, and they read just the first option. Info-ZIP to a file and
  // 7-Zip get the whole list; the remaining tools ignore it.
  const std::string method = options.empty() ? "ZIP_DEFLATED" : options[0];
  switch (tool) {
    case Tool::kInfoZip:
      InfoZip(folder, archive, options);
      return true;
    case Tool::kInfoZipToPipe:
      InfoZipToPipe(folder, archive);
      return true;
    case Tool::kSevenZip:
      SevenZip(folder, archive, options);
      return true;
    case Tool::kPython:
    case Tool::kPythonToPipe:
      PythonZip(folder, archive, method, tool == Tool::kPythonToPipe);
      return true;
    case Tool::kJar:
      Jar(folder, archive);
      return true;
    case Tool::kJava:
      JavaZip(folder, archive);
      return true;
    case Tool::kGo:
      return GoZip(folder, archive);
    case Tool::kBsdtar:
      Bsdtar(folder, archive);
      return true;
  }
  return false;
}

std::vector<Entry> CentralDirectory(const std::string& archive) {
  // The reader runs in "/", so a relative archive path would be looked up there. When it fails,
  // its missing output leads to fewer or no entries beside the recorded failure.
  testkit::RunResult run = RunTool(Required("python3"), {"-c", kPythonReader, archive}, "/");
  std::vector<Entry> entries;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // The fixed part takes 16 characters and the shortest method and flags, "0 0", three more.
    if (line.size() < 19) continue;
    Entry entry;
    entry.crc_text = line.substr(0, 8);
    entry.date_text = line.substr(9, 6);
    std::istringstream numbers(line.substr(16));
    numbers >> entry.method >> entry.flags;
    // Finds the blank ahead of the flags; the name starts after the next one. In "0D4A1185 031596
    // 8 0 A B.TXT" the blanks are at 17 and 19, so the name is "A B.TXT" from 20 on, with its own
    // blank kept.
    size_t flags_at = line.find(' ', 16);
    entry.name = line.substr(line.find(' ', flags_at + 1) + 1);
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace writers
