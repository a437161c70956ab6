// The entry builder shared by the walk and the scanners that list on their own.
#include <gtest/gtest.h>

#include "Platform/Foundation/FileManager.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "tests/support/TempRoot.h"

namespace {

using platform::URL;

class ScanEntryTest : public testsupport::TempRootTest {};

// An entry is asked about long after its listing: it must look at the disk again, not answer
// from the facts the listing read.
TEST_F(ScanEntryTest, EntryURLKeepsNoListingFacts) {
    const std::string folder = home() + "/L";
    writeFile(folder + "/f", std::string(10, 'x'));
    auto e = platform::FileManager::defaultManager()->enumerator(URL::fileURLWithPath(folder),
                                                                 {platform::NSURLFileSizeKey});
    ASSERT_NE(e, nullptr);
    auto listed = e->nextObject();
    ASSERT_TRUE(listed);
    ASSERT_NE(listed->resourceCache(), nullptr);

    auto category = std::make_shared<tessaly::CategoryInformation>(
        0, 9, "C", platform::Image(), 0, "", 0, std::vector<URL>{},
        std::vector<std::shared_ptr<tessaly::FileInformation>>{}, nullptr, std::any(), 0, false);
    tessaly::ScanEntryFields fields;
    fields.state = 1;
    fields.finderID = 3;
    fields.parentFinderID = 9;
    fields.title = "f";
    fields.size = 10;
    fields.canDelete = false;
    fields.category = category;
    fields.fileKind = 2;
    auto entry = tessaly::makeScanEntry(*listed, fields);

    EXPECT_EQ(entry->url, *listed);
    EXPECT_EQ(entry->url.resourceCache(), nullptr);
    writeFile(folder + "/f", std::string(25, 'y'));
    EXPECT_EQ(entry->url.resourceValues({platform::NSURLFileSizeKey})->fileSize, 25);
    // The listing's own URL still answers from what it read.
    EXPECT_EQ(listed->resourceValues({platform::NSURLFileSizeKey})->fileSize, 10);

    EXPECT_EQ(entry->state, 1);
    EXPECT_EQ(entry->finderID(), 3);
    EXPECT_EQ(entry->parentFinderID, 9);
    EXPECT_EQ(entry->title, "f");
    EXPECT_EQ(entry->size, 10);
    EXPECT_FALSE(entry->canDelete);
    EXPECT_FALSE(entry->removeCategory);
    EXPECT_EQ(entry->parentCategoryInfo(), category);
    EXPECT_EQ(entry->fileKind, 2);
    EXPECT_EQ(entry->levelInt, 0);
    EXPECT_TRUE(entry->childrens.empty());
    EXPECT_FALSE(entry->attachInformation.has_value());
    EXPECT_EQ(entry->parentFileInfo(), nullptr);
    EXPECT_EQ(entry->hashValueString(), "3:9:10:" + std::string(listed->absoluteString()));
}

}  // namespace
