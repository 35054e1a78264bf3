// Which group of the path list an archive label belongs to: folders compared
// as DOS names, and labels met one after another from one folder or from
// several, as the records give them.
#include "areas_gather.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FolderFinder, EachLabelFindsItsFolderWhateverCameBefore) {
  const size_t kUploads = 3;
  const struct {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, size_t>> labels;  // in the order met
  } cases[] = {
      {{"/bbs/dl1/", "C:\\BBS\\DL2\\", "/bbs/dl3/"},
       {{"/bbs/dl1/A.ZIP", 0},
        {"/bbs/dl1/B.ZIP", 0},
        {"/BBS/DL1/C.ZIP", 0},
        {"/bbs/dl2/D.ZIP", 1},
        {"D:\\bbs\\dl2\\E.ZIP", 1},
        {"/bbs/dl1/sub/F.ZIP", kUploads},
        {"/bbs/dl1/G.ZIP", 0},
        {"/up/H.ZIP", kUploads},
        // The second character a drive colon: "/:" is dropped, the rest is
        // a bare name, not a name in "/".
        {"/:I.ZIP", kUploads},
        {"/J.ZIP", kUploads},
        {"/bbs/dl3/K.ZIP", 2}}},
      {{"/", "/bbs/dl1/"},
       {{"/A.ZIP", 0}, {"/:B.ZIP", 2}, {"/C.ZIP", 0}, {"/bbs/dl1/D.ZIP", 1}, {"/bbs/E.ZIP", 2}}},
      // A line without its trailing "/" takes the names beginning with its
      // last part, in the folder above it.
      {{"/bbs/dl1/NEW", "/bbs/dl2/"},
       {{"/bbs/dl1/NEWS.ZIP", 0},
        {"/bbs/dl1/OLD.ZIP", kUploads},
        {"/bbs/dl2/A.ZIP", 1},
        {"/bbs/dl1/NEW.ZIP", 0}}},
  };
  for (const auto& c : cases) {
    FolderFinder finder(c.folders);
    for (const auto& [label, group] : c.labels) {
      size_t expected = group == kUploads ? c.folders.size() : group;
      EXPECT_EQ(finder.GroupOf(label), expected) << label;
    }
  }
}

}  // namespace
