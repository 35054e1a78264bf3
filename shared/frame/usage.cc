/*
 * Answers a lone --help or --version from texts held in the program itself. AnswerHelpOrVersion
 * compares the single argument, prints to standard output and tells its caller through the result
 * whether it answered; StartProgram turns that into its own false, on which main ends. The version
 * comes from a macro that the build may define, the help text from the table entry whose name
 * equals the program argument. The table is constant and covers several programs of the suite, so
 * a binary built with this code carries the texts of the others too. No state is kept between
 * calls.
 */
#include "usage.h"

#include <cstdio>
#include <cstring>

#ifndef KIVO_VERSION
// Takes effect just when the build defines no KIVO_VERSION. A value from the build has to be a
// string literal with its quotes, because printf receives it for a %s; a bare number would not fit
// there.
#define KIVO_VERSION "0"
#endif

namespace {

// Pairs a program's name with its complete help text. Both members point at string literals, which
// last as long as the process, so there is nothing to copy or free.
struct Usage {
  // Compared byte for byte with the name passed to StartProgram, so case counts: kivo-host stands
  // in lower case, the others in capitals.
  const char* program;
  // Written by fputs and not used as a format, so the %f and %3 in the kivo-host text come out as
  // they stand. fputs adds no line end, so the text must bring its last one itself.
  const char* text;
};

// The lookup walks the whole table, so the order of entries has no effect, and two entries with
// one name would both be printed. Adjacent literals are joined with nothing between them: each
// output line needs its own \n, and a comma may follow just the last piece of a text, since an
// earlier one would start a third initialiser and fail to compile. The options, file names and
// exit statuses given here are plain text that the compiler cannot check against the programs, so
// a change in their behaviour has to be repeated here.
const Usage kUsages[] = {
    {"KIVODB15",
     "Usage: KIVODB15             build: index every archive, appending\n"
     "       KIVODB15 --update    bring the database in line with the folders\n"
     "The database builder: indexes every member of every ZIP archive (and of ZIP\n"
     "archives nested one level inside them) in the download folders of the path list\n"
     "named by line 1 of KIVO.CFG, into KIVO.NDX, KIVO.DAT and KIVO.PTH in the\n"
     "database folder of line 2. A build appends to an existing database; keys: F1\n"
     "shows the status window, F10 abandons the build and deletes the database.\n"
     "--update indexes only the archives that are new or changed since the last\n"
     "build or update, takes out the keys of archives that are gone and of recorded\n"
     "uploads whose file is gone, while testers go on (KIVO.CAT keeps what it\n"
     "knows); F10 stops it, keeping the database whole. It ends with one summary\n"
     "line on standard error.\n"
     "Exit status 0, or 1 when a file error stops it or an archive could not be read.\n"},
    {"KIVOFC15",
     "Usage: KIVOFC15 [OPTIONS] ARCHIVE UPLOAD    test a caller's upload and record\n"
     "                                           its members\n"
     "       KIVOFC15 [OPTIONS] ARCHIVE TEST      try an archive out: report only\n"
     "The upload tester: looks every member of the ZIP archive up by CRC-32 in the\n"
     "duplicate and advert indexes, lists members for deletion in KIVO-DEL.LST,\n"
     "writes PCBPASS.TXT or PCBFAIL.TXT (upload mode) and appends to the report.\n"
     "ARCHIVE is a file of exactly that name when one exists.\n"
     "Options (before ARCHIVE):\n"
     "  --label PATH   record the members under PATH instead of ARCHIVE\n"
     "  --places       also list, in KIVO-DEL.POS, where each listed member stands\n"
     "Exit status: 0 no duplicates, 1 could not test (a bad command line, a file\n"
     "that is no ZIP archive, a member it could not look at), 2 accepted with\n"
     "duplicates or duplicates listed for deletion, 3 declined.\n"},
    {"KIVOAB15",
     "Usage: KIVOAB15 ARCHIVE\n"
     "The advert builder: adds every member of the ZIP archive of BBS adverts to\n"
     "KIVO-BBA.NDX in the database folder. F1 shows the status window, F10 ends\n"
     "the run keeping what was added.\n"},
    {"KIVODR15",
     "Usage: KIVODR15                                   write KIVO-DUP.LST\n"
     "       KIVODR15 --areas [--csv|--json] [--output FILE]\n"
     "       KIVODR15 --areas --html FILE\n"
     "The duplicate reporter: writes KIVO-DUP.LST in the current folder, every group\n"
     "of indexed members that share one CRC-32.\n"
     "With --areas it writes the area report instead: for each folder of the path\n"
     "list and the recorded uploads, the members with copies and their bytes, what\n"
     "removing the redundant copies frees, the archives that are wholly copies of\n"
     "others, and members of archives gone or changed; as a text table (standard\n"
     "output, or FILE), CSV, JSON, or one HTML page.\n"
     "Exit status 0, or 1 when a bad command line or a file error stops it.\n"},
    {"KIVOIX15",
     "Usage: KIVOIX15 CHECK FILE             every invariant of the index; one line per fault\n"
     "       KIVOIX15 LIST FILE [PREFIX]     keys and data in ascending order\n"
     "       KIVOIX15 RLIST FILE             keys in descending order\n"
     "       KIVOIX15 FIND FILE PREFIX       the first key with that prefix\n"
     "       KIVOIX15 INSERT FILE KEY DATA   add a key\n"
     "       KIVOIX15 DELETE FILE KEY        remove a key\n"
     "       KIVOIX15 BACKUP FOLDER          copy the database of KIVO.CFG into FOLDER,\n"
     "                                       consistent while testers write\n"
     "Examines an index of the suite (KIVO.NDX, KIVO-BBA.NDX).\n"},
    {"kivo-host",
     "Usage: kivo-host HOST [options] [--] ARGUMENTS...\n"
     "Runs the upload tester KIVOFC15 (beside kivo-host) on one upload in a private\n"
     "work folder and tells the outcome the way HOST reads it.\n"
     "\n"
     "HOST and its ARGUMENTS, as the host's command line gives them:\n"
     "  synchronet PATH-PIECES...     from %f; joined with single blanks, or with the\n"
     "                                runs of blanks the host folded (exactly one fit)\n"
     "  mystic PATH                   from %3\n"
     "  wwiv FOLDER NAME              from %2 %3\n"
     "  maximus FOLDER STEM EXT [MISC [TASK]]\n"
     "                                the stem and extension are found ignoring case\n"
     "                                (two case twins: neither tested, both moved)\n"
     "  plain PATH                    the suite's own exit statuses\n"
     "\n"
     "Options:\n"
     "  --work DIR           parent of the run's work folder (default $TMPDIR or /tmp)\n"
     "  --timeout SECONDS    time limit of the tester (default 120); past it the\n"
     "                       tester is ended and the upload counts as not tested\n"
     "  --keep               leave the work folder for the sysop to read\n"
     "  --remove-members     remove from the upload the entries the tester listed,\n"
     "                       by their places\n"
     "  --quarantine DIR     synchronet: where declined uploads are copied; wwiv,\n"
     "                       maximus: where they are moved (required)\n"
     "  --pass-level N       mystic only: the exit status of a passed upload (default 0)\n"
     "  --not-zip accept|decline\n"
     "                       an upload that is no ZIP archive at all passes untested\n"
     "                       (the default) or is declined\n"
     "  --on-error accept|decline\n"
     "                       an upload that could not be tested is declined (the\n"
     "                       default) or accepted\n"
     "  --first NAME         replaces @FIRST@ in the caller's text (default caller)\n"
     "  --dropfile PATH      the caller's name from the host's drop file for the node\n"
     "                       (DOOR32.SYS, DOOR.SYS, DORINFO*.DEF, CHAIN.TXT)\n"
     "  --node N             the node, for the log (maximus: its task number)\n"
     "  --quiet              write no caller's text on standard output\n"
     "  --log FILE           append one line per run: time with zone, host, upload,\n"
     "                       tester, outcome, removed, not removed, quarantine,\n"
     "                       node= or pid=, then error= and note= where there is one\n"
     "  --syslog             send the same line to the system log\n"
     "  --syslog-facility NAME   its facility (default local0)\n"
     "  --syslog-socket PATH     its socket (default /dev/log)\n"
     "  --help, --version    as the only argument: this text, or the version\n"
     "An option that does nothing for HOST is refused (64). Under wwiv and maximus a\n"
     "refused command line still moves the upload out of sight and logs the run.\n"
     "\n"
     "Exit status:\n"
     "  synchronet, wwiv, maximus  0 accepted; 1 declined or not tested\n"
     "  mystic                     N accepted; another value declined or not tested\n"
     "  plain                      0 no duplicates, 2 accepted with duplicates,\n"
     "                             3 declined, 1 not tested\n"
     "  any host                   64 a command line kivo-host does not act on\n"
     "                             (65 with --pass-level 64)\n"
     "A declined upload is copied (synchronet) or moved (wwiv, maximus) into the\n"
     "quarantine folder, under its own name or with a numeric suffix. A work folder\n"
     "left by a killed run is removed by the next run in the same parent folder.\n"},
};

}  // namespace

bool AnswerHelpOrVersion(int argc, char** argv, const char* program) {
  // argc counts the program name as well, so 2 means exactly one argument, and argv[1] is not
  // touched when there is none. With "KIVOFC15 --help TEST" argc is 3, and the words are left to
  // the program's own handling.
  if (argc != 2) return false;
  // Whole words are compared and case counts: -V asks for the version, while -v matches nothing
  // here and makes the function return false.
  if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
    // With the fallback version the line for the index tool reads "KIVOIX15 (KIVO) 0".
    std::printf("%s (KIVO) %s\n", program, KIVO_VERSION);
    return true;
  }
  // strcmp gives 0 for equal strings, so this returns when the argument is neither spelling of
  // help. Nothing has been printed by then, and the caller can treat it as an ordinary argument.
  if (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0) return false;
  for (const Usage& usage : kUsages) {
    if (std::strcmp(usage.program, program) == 0) std::fputs(usage.text, stdout);
  }
  // Reached for a help request whether or not the table held a text, so a program added to the
  // suite needs its own entry in kUsages for --help to print something.
  return true;
}
