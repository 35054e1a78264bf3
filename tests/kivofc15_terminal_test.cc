// The upload tester run by hand on a terminal: its text runs on from the
// shell's cursor and scrolls with the terminal, leaving what was above it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2ekit.h"

namespace {

// Runs the tester in a detached tmux session, so it writes to a real terminal whose screen can be
// captured as text.
TEST(TesterTerminal, TextFollowsTheShellsCursor) {
  e2e::Installation site;
  testkit::WriteFile(site.path("paths.lst"), "");
  site.WriteStandardConfig(site.path("paths.lst"));
  e2e::MakeZip(site.work() + "/NEW.ZIP", {{"NEW.TXT", "brand new"}});
  std::string session = "kivofc" + std::to_string(getpid());
  auto tmux = [&](std::vector<std::string> args) {
    return testkit::Run("/usr/bin/tmux", args, "/").out;
  };
  tmux({"new-session", "-d", "-s", session, "-x", "80", "-y", "25", "-c", site.work(),
        "bash --norc -i"});
  tmux({"send-keys", "-t", session, "for i in 1 2 3 4 5 6; do echo earlier $i; done", "Enter"});
  // The typed line holds the literal done-$?, so done-0 can appear only once the tester has ended
  // with status 0.
  tmux({"send-keys", "-t", session, site.bin() + "/KIVOFC15 NEW.ZIP TEST; echo done-$?", "Enter"});
  std::string screen;
  for (int i = 0; i < 200 && screen.find("done-0") == std::string::npos; ++i) {
    usleep(50000);
    screen = tmux({"capture-pane", "-p", "-t", session});
  }
  // Killed before the assertions, since a failing ASSERT returns at once and would leave the
  // session running.
  tmux({"kill-session", "-t", session});
  ASSERT_NE(screen.find("done-0"), std::string::npos) << screen;
  for (int i = 1; i <= 6; ++i) {
    EXPECT_NE(screen.find("earlier " + std::to_string(i) + "\n"), std::string::npos) << screen;
  }
  size_t command = screen.find("KIVOFC15 NEW.ZIP TEST");
  size_t banner = screen.find("Upload test module 1.51");
  ASSERT_NE(banner, std::string::npos) << screen;
  // If the command line is not on the screen, command is npos, the largest size_t, and this check
  // fails too.
  EXPECT_GT(banner, command) << "the banner comes after the command line";
  EXPECT_NE(screen.find("NEW.TXT3DF4E1FE"), std::string::npos) << screen;
}

}  // namespace
