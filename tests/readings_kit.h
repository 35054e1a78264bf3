// Helpers of the end-to-end tests that hold the builder's and the upload
// tester's reading of an archive against its central directories (see
// kit/examined.h): a reference archive that indexes every content, and the
// check that both programs read an archive whole.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "examined.h"
#include "kivofc15_kit.h"

namespace readings {

// REF.ZIP in the site's area (written by Info-ZIP, one member per content):
// every content is indexed by it, whatever the builder makes of the archives
// under test, so the tester must mark each of their members a duplicate.
inline void IndexEveryContent(const fc::Site& site, const fc::Members& members) {
  fc::Members flat;
  for (const auto& [name, content] : members) {
    if (name.empty() || name.back() == '/') continue;
    flat.emplace_back("R" + std::to_string(flat.size()) + ".DAT", content);
  }
  e2e::MakeZip(site.area() + "/REF.ZIP", flat);
}

// Copies the upload (in the work folder) into the area as COPY.ZIP and builds
// the database over the area; the builder's records of the copy must be those
// of reading, and the tester's listing of the upload (test mode, never
// declined) that of reading with every member of a CRC a duplicate.
inline void ExpectReadWhole(const fc::Site& site, const std::string& upload,
                            const examined::Reading& reading) {
  const std::string copy = site.area() + "/COPY.ZIP";
  testkit::WriteFile(copy, site.WorkFile(upload));
  testkit::RunResult built = site.Run("KIVODB15");
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err, "");
  EXPECT_EQ(examined::RecordsOf(site.db(), copy), examined::RecordsFor(reading, copy));

  testkit::RunResult tested = site.Test(upload, "TEST");
  int duplicates = 0;
  std::vector<std::string> listing = examined::ListingFor(reading, upload, &duplicates);
  EXPECT_EQ(tested.status, 2) << tested.err;
  EXPECT_EQ(examined::Listing(tested.out), listing) << tested.out;
  std::string count = fc::Count(duplicates, static_cast<int>(listing.size()));
  EXPECT_NE(site.WorkFile("KIVO-TST.OUT").find(count), std::string::npos)
      << site.WorkFile("KIVO-TST.OUT");
}

}  // namespace readings
