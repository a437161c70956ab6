// The copy "select all" keeps is the original: nearest the top of its tree, then the name without
// a copy mark, then the oldest, then the first in path order.
#include <gtest/gtest.h>

#include "Platform/Base/Date.h"
#include "Tessaly/Clean/KeepRule.h"
#include "tests/Tessaly/Clean/CleanFixture.h"

namespace cleantest {
namespace {

class KeepRuleTest : public CleanFixture {};

TEST_F(KeepRuleTest, TheOriginalIsKeptOverItsCopies) {
    struct Case {
        std::vector<std::string> members;  // in the order made, the first the oldest
        std::string kept;
    };
    // The copies are made first, so they are the older files and sort first: only the copy mark
    // tells the original.
    const std::vector<Case> cases = {
        {{"report copy.pdf", "report.pdf"}, "report.pdf"},
        {{"IMG_0001 (1).JPG", "IMG_0001.JPG"}, "IMG_0001.JPG"},
        {{"photo-1.jpg", "photo.jpg"}, "photo.jpg"},
        {{"Song 2.mp3", "Song.mp3"}, "Song.mp3"},
        {{"Copy of notes.txt", "notes.txt"}, "notes.txt"},
        {{"report copy 2.pdf", "report.pdf"}, "report.pdf"},
        {{"notes_copy.txt", "notes.txt"}, "notes.txt"},
        {{"REPORT COPY.pdf", "Report.pdf"}, "Report.pdf"},
        {{"Cafe\u0301 copy.txt", "Caf\u00e9.txt"}, "Caf\u00e9.txt"},
        {{"A copy 3.txt", "A copy.txt", "A.txt"}, "A.txt"},
        // Fewest components first: the copy at the top stays over the original in a folder.
        {{"report copy.key", "Work/report.key"}, "report copy.key"},
        // No copy mark another member's name explains: the oldest.
        {{"Song 3.mp3", "Song 2.mp3"}, "Song 3.mp3"},
        {{"b.bin", "a.bin"}, "b.bin"},
        {{"photo-1 (2).jpg", "other.jpg"}, "photo-1 (2).jpg"},
    };
    int n = 0;
    const platform::Date hourAgo = platform::Date::now().addingTimeInterval(-3600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        const std::string dir = "case" + std::to_string(n++) + "/";
        Entries members;
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            writeFile(path(dir + c.members[i]), "same");
            // Born in that order; where the volume's clock is too coarse to tell, modified so.
            setMtime(path(dir + c.members[i]), hourAgo.addingTimeInterval(static_cast<double>(i)));
        }
        for (const auto& name : c.members) members.push_back(scanned(dir + name, 0, 4));
        auto kept = tessaly::keep_rule::bestCopy(members);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->url.path(), path(dir + c.kept));
        // Whatever order the group lists them in.
        std::reverse(members.begin(), members.end());
        EXPECT_EQ(tessaly::keep_rule::bestCopy(members), kept);
    }
}

}  // namespace
}  // namespace cleantest
