// Archives behind a stub of any length (a self-extractor's program, bytes a
// transfer put in front), with the central directory's offsets left as they
// were (cat stub a.zip) or adjusted (zip -A). The first member is a stored ZIP
// archive: a search for the first local header that steps over the real one
// lands in the nested archive and lists its members as the upload's own. Both
// programs must list every real member, and the nested archive's members only
// as its own, labelled "(INNER.ZIP) ...".
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "examined.h"
#include "kivofc15_kit.h"
#include "readings_kit.h"
#include "writers.h"

namespace {

using StubCase = std::tuple<size_t, bool>;  // stub length, offsets adjusted

class StubLengths : public testing::TestWithParam<StubCase> {};

TEST_P(StubLengths, EveryRealMemberIsReadAndTheNestedOnesOnlyAsNested) {
  const auto [length, adjusted] = GetParam();
  fc::Site site;
  site.Configure("101");  // never declines
  const fc::Members inner = {{"NESTED1.TXT", "the first nested member\r\n"},
                             {"NESTED2.TXT", "the second nested member\r\n"}};
  writers::Stage(site.path("inner"), inner);
  writers::InfoZip(site.path("inner"), site.path("INNER.ZIP"), {"-0"});
  // Stored, and first: its own local headers stand in the upload's bytes.
  const fc::Members outer = {{"INNER.ZIP", testkit::ReadFile(site.path("INNER.ZIP"))},
                             {"README.TXT", "read me first\r\n"},
                             {"SETUP.EXE", "MZ and a program"}};
  writers::Stage(site.path("outer"), outer);
  writers::InfoZip(site.path("outer"), site.path("PLAIN.ZIP"), {"-0"});
  fc::Members contents = outer;
  contents.insert(contents.end(), inner.begin(), inner.end());
  readings::IndexEveryContent(site, contents);

  // A stub of 'M's: no byte of it starts a signature.
  testkit::WriteFile(site.work() + "/UP.ZIP",
                     std::string(length, 'M') + testkit::ReadFile(site.path("PLAIN.ZIP")));
  if (adjusted) testkit::Zip(site.work(), {"-A", "UP.ZIP"});
  examined::Reading reading =
      examined::ReadingOf(site.work() + "/UP.ZIP", "INNER.ZIP", site.path("INNER.ZIP"));
  ASSERT_EQ(reading.entries.size(), 3u);
  readings::ExpectReadWhole(site, "UP.ZIP", reading);
}

INSTANTIATE_TEST_SUITE_P(Stubs, StubLengths,
                         testing::Combine(testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 4099),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<StubCase>& row) {
                           return "Stub" + std::to_string(std::get<0>(row.param)) +
                                  (std::get<1>(row.param) ? "Adjusted" : "AsIs");
                         });

}  // namespace
