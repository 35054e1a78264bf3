// What kivo-host tells the caller and the logs: the caller's text for each
// outcome, the caller's name from the host's drop file (never run, written as
// text), the log line's fields, and the same line through a syslog socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "kivo_host_kit.h"

namespace {

using host::Host;
using host::HostSite;

const char kUntestedText[] =
    "\nSorry Ann, your upload could not be tested now: it will be checked by the sysop.\n";

// The caller's text for each outcome, with the name from --first.
TEST(CallerText, SaysWhatBecameOfTheUpload) {
  struct Case {
    std::string label;
    fc::Members members;
    std::vector<std::string> options;
    bool break_tester;
    std::vector<std::string> present;  // parts of the text, in order
    std::vector<std::string> absent;
  };
  const fc::Members one_duplicate = {
      {"OLD1.TXT", "old one"}, {"N1.TXT", "n1"}, {"N2.TXT", "n2"}, {"N3.TXT", "n3"}};
  const std::vector<Case> cases = {
      {"clean", host::kCleanUpload, {}, false, {}, {}},
      {"with duplicates",
       one_duplicate,
       {},
       false,
       {"OLD1.TXT", " Upload Accepted,  Thanks Ann!"},
       {"Removed"}},
      {"declined",
       host::kDeclinedUpload,
       {},
       false,
       {"OLD1.TXT", "OLD2.TXT", " Sorry Ann,  Upload Declined."},
       {"Removed"}},
      {"members removed",
       one_duplicate,
       {"--remove-members"},
       false,
       {" Removed from your upload: OLD1.TXT\n Upload Accepted,  Thanks Ann!"},
       {}},
      {"could not test", host::kCleanUpload, {}, true, {kUntestedText}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HostSite site;
    e2e::MakeZip(site.uploads() + "/up.zip", c.members);
    if (c.break_tester) std::filesystem::remove(site.bin() + "/KIVO.CFG");
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--first", "Ann"});
    testkit::RunResult run = site.Call(Host::kPlain, options, site.uploads(), "up.zip");
    if (c.present.empty()) {
      EXPECT_EQ(run.out, "") << run.err;
    }
    size_t at = 0;
    for (const std::string& part : c.present) {
      at = run.out.find(part, at);
      EXPECT_NE(at, std::string::npos) << part << " in\n" << run.out;
    }
    for (const std::string& part : c.absent) {
      EXPECT_EQ(run.out.find(part), std::string::npos) << part << " in\n" << run.out;
    }
    if (c.break_tester) {
      EXPECT_EQ(run.out, kUntestedText);
    }
  }
}

// A caller's alias full of shell characters, taken from the drop file the
// host wrote for the node, through each host's own way of calling the
// adapter: written as text (a control byte as "_"), never run.
TEST(CallerText, ANameFromTheDropFileIsNeverRun) {
  const std::string alias = "Ann'; touch PWNED; $(touch PWNED2) `touch PWNED3` |x\a";
  const std::string written = "Ann'; touch PWNED; $(touch PWNED2) `touch PWNED3` |x_";
  for (Host host : {Host::kSynchronet, Host::kMystic, Host::kWwiv, Host::kMaximus, Host::kPlain}) {
    SCOPED_TRACE(host::HostName(host));
    HostSite site;
    testkit::MakeDirs(site.path("node1"));
    const std::string drop = site.path("node1/DOOR32.SYS");
    testkit::WriteFile(drop, "2\r\n5\r\n38400\r\nKIVO BBS\r\n17\r\nAnn Real\r\n" + alias +
                                 "\r\n20\r\n60\r\n1\r\n1\r\n");
    e2e::MakeZip(site.uploads() + "/up.zip", host::kDeclinedUpload);
    testkit::RunResult run =
        site.Call(host, site.OptionsFor(host, {"--dropfile", drop}), site.uploads(), "up.zip");
    EXPECT_EQ(run.status, host::DeclinedStatus(host)) << run.err;
    EXPECT_NE(run.out.find(" Sorry " + written + ",  Upload Declined."), std::string::npos)
        << run.out;
    for (const std::string& folder : {site.work(), site.uploads(), site.root(), site.bin()}) {
      for (const char* planted : {"/PWNED", "/PWNED2", "/PWNED3"}) {
        EXPECT_FALSE(testkit::Exists(folder + planted)) << folder + planted;
      }
    }
  }
}

// Each kind of drop file gives the caller's name from its own line, and the
// node where it holds one.
TEST(CallerText, EveryKindOfDropFileGivesTheName) {
  std::vector<std::string> door_sys(40, "x");
  door_sys[3] = "4";         // the node, line 4
  door_sys[9] = "Ann Real";  // the name, line 10
  door_sys[35] = "Annie";    // the alias, line 36
  std::string door_sys_text;
  for (const std::string& line : door_sys) door_sys_text += line + "\r\n";
  struct Case {
    std::string name;
    std::string text;
    std::string caller;
    std::string node;  // the log's field
  };
  const std::vector<Case> cases = {
      {"door32.sys", "2\n5\n38400\nKIVO\n17\nAnn Real\nAnnie\n20\n60\n1\n3\n", "Annie", "node=3"},
      {"DOOR.SYS", door_sys_text, "Annie", "node=4"},
      {"DORINFO1.DEF", "KIVO\nSYS\nOP\nCOM0\n38400\n0\nANN\nREAL\nTOWN\n1\n20\n60\n", "ANN", ""},
      {"CHAIN.TXT", "17\nAnnie\nAnn Real\n", "Annie", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSite site;
    const std::string drop = site.path(c.name);
    testkit::WriteFile(drop, c.text);
    e2e::MakeZip(site.uploads() + "/up.zip", host::kDeclinedUpload);
    testkit::RunResult run = site.Call(Host::kPlain, {"--dropfile", drop, "--log", site.log()},
                                       site.uploads(), "up.zip");
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.out.find(" Sorry " + c.caller + ",  Upload Declined."), std::string::npos)
        << run.out;
    auto log = site.LogLines();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_GE(log[0].size(), 9u);
    if (!c.node.empty()) {
      EXPECT_EQ(log[0][8], c.node);
    }
  }
  // A drop file of no known kind, or one that is missing: the text goes to
  // "caller", and standard error says why.
  HostSite site;
  e2e::MakeZip(site.uploads() + "/up.zip", host::kDeclinedUpload);
  for (const std::string& drop : {site.path("USER.DAT"), site.path("missing/DOOR32.SYS")}) {
    SCOPED_TRACE(drop);
    testkit::WriteFile(site.path("USER.DAT"), "Ann\n");
    testkit::RunResult run =
        site.Call(Host::kPlain, {"--dropfile", drop}, site.uploads(), "up.zip");
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.out.find(" Sorry caller,  Upload Declined."), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("drop file"), std::string::npos) << run.err;
  }
}

const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");

// The log line: an ISO 8601 time with its zone, the node (the host's where it
// gives one, else the adapter's process id), the tester's own error line for
// an untested upload, paths without "//", and one error line for a missing
// upload.
TEST(LogLine, NamesTimeZoneNodeAndTheTestersOwnWords) {
  setenv("TZ", "KIV-1:30", 1);  // a zone of 1 h 30 min east, no tzdata needed
  HostSite site;
  // A clean upload of its own for each run: an accepted one is recorded.
  auto upload = [&](int k) {
    std::string tag = std::to_string(k);
    e2e::MakeZip(site.uploads() + "/up" + tag + ".zip",
                 {{"A" + tag + ".TXT", "a" + tag}, {"B" + tag + ".TXT", "b" + tag}});
    return "up" + tag + ".zip";
  };
  site.Call(Host::kPlain, {"--log", site.log(), "--node", "7"}, site.uploads(), upload(0));
  site.Call(Host::kPlain, {"--log", site.log()}, site.uploads(), upload(1));
  // Maximus gives its task number; a folder with a trailing "/".
  site.Call(Host::kMaximus, site.OptionsFor(Host::kMaximus), site.uploads() + "/", upload(2));
  std::filesystem::remove(site.bin() + "/KIVO.CFG");
  site.Call(Host::kPlain, {"--log", site.log()}, site.uploads(), upload(3));
  testkit::RunResult missing =
      site.Call(Host::kSynchronet, site.OptionsFor(Host::kSynchronet), site.uploads(), "gone.zip");
  unsetenv("TZ");

  auto log = site.LogLines();
  ASSERT_EQ(log.size(), 5u) << testkit::ReadFile(site.log());
  for (const auto& line : log) {
    ASSERT_GE(line.size(), 9u);
    EXPECT_TRUE(std::regex_match(line[0], kIsoTime)) << line[0];
    EXPECT_EQ(line[0].substr(19), "+01:30");
    EXPECT_EQ(line[2].find("//"), std::string::npos) << line[2];
  }
  EXPECT_EQ(log[0][8], "node=7");
  EXPECT_TRUE(std::regex_match(log[1][8], std::regex(R"(pid=\d+)"))) << log[1][8];
  EXPECT_EQ(log[2][1], "maximus");
  EXPECT_EQ(log[2][2], site.uploads() + "/up2.zip");
  EXPECT_EQ(log[2][8], "node=1") << testkit::ReadFile(site.log());
  EXPECT_EQ(log[3][4], "untested-declined");
  EXPECT_EQ(log[3].back().rfind("error=the tester could not test the upload (exit status 1): "
                                "KIVOFC15: ",
                                0),
            0u)
      << testkit::ReadFile(site.log());
  EXPECT_EQ(log[4].back(), "error=no such upload: " + site.uploads() + "/gone.zip");
  EXPECT_EQ(missing.err, "kivo-host: no such upload: " + site.uploads() + "/gone.zip\n");
}

// A datagram socket standing in for /dev/log.
class SyslogSocket {
 public:
  explicit SyslogSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~SyslogSocket() { close(fd_); }
  bool bound() const { return bound_; }
  // The next message, or empty when none came.
  std::string Receive() {
    std::string message(65536, '\0');
    ssize_t got = recv(fd_, message.data(), message.size(), 0);
    message.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return message;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(LogLine, GoesToTheSystemLogAsOneRfc3164Message) {
  struct Case {
    std::vector<std::string> options;
    fc::Members members;
    int priority;  // facility * 8 + severity
  };
  const std::vector<Case> cases = {
      {{}, host::kCleanUpload, 16 * 8 + 6},                                  // local0, info
      {{"--syslog-facility", "local3"}, host::kDeclinedUpload, 19 * 8 + 5},  // notice
      {{"--syslog-facility", "user"}, {}, 1 * 8 + 5},  // no ZIP at all, declined: notice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    HostSite site;
    SyslogSocket log_socket(site.path("log.sock"));
    ASSERT_TRUE(log_socket.bound());
    if (c.members.empty()) {
      testkit::WriteFile(site.uploads() + "/up.zip", "");  // no ZIP archive at all
    } else {
      e2e::MakeZip(site.uploads() + "/up.zip", c.members);
    }
    std::vector<std::string> options = {"--syslog", "--syslog-socket", site.path("log.sock"),
                                        "--log", site.log()};
    options.insert(options.end(), c.options.begin(), c.options.end());
    if (c.members.empty()) options.insert(options.end(), {"--not-zip", "decline"});
    testkit::RunResult run = site.Call(Host::kPlain, options, site.uploads(), "up.zip");
    std::string message = log_socket.Receive();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(
        message, parts,
        std::regex(R"(<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d kivo-host\[(\d+)\]: (.*))")))
        << message << run.err;
    EXPECT_EQ(std::stoi(parts[1]), c.priority);
    EXPECT_EQ(parts[3].str() + "\n", testkit::ReadFile(site.log()));
  }
}

TEST(LogLine, SyslogOptionsAreRefusedWhereTheyDoNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--syslog-socket", "/tmp/x"}, "--syslog-socket does nothing without --syslog"},
      {{"--syslog-facility", "local1"}, "--syslog-facility does nothing without --syslog"},
      {{"--syslog", "--syslog-facility", "local9"}, "--syslog-facility takes a facility"},
      {{"--first", "Ann", "--dropfile", "/x/DOOR32.SYS"}, "--first does nothing with --dropfile"},
      {{"--dropfile", "/x/DOOR32.SYS", "--quiet"}, "--dropfile does nothing with --quiet"},
      {{"--node", "x"}, "--node takes 0 to 65535"},
  };
  for (const auto& [options, message] : cases) {
    SCOPED_TRACE(message);
    HostSite site;
    e2e::MakeZip(site.uploads() + "/up.zip", host::kCleanUpload);
    testkit::RunResult run = site.Call(Host::kPlain, options, site.uploads(), "up.zip");
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
}

}  // namespace
