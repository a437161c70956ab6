// The shredder's helper half against the real helper client and an in-process helper on the
// privileged connection: replies as they come over the wire, and a connection that breaks
// before the reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Tessaly/ToolKits/ShreadService.h"
#include "tests/Tessaly/Helper/HelperFixture.h"
#include "tests/support/FaultFileManager.h"
#include "tests/support/MainLoop.h"

namespace {

using helpertest::HelperService;
using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using tessaly::ShreadService;
using Report = ShreadService::ShredReport;

// Without root, SetUp skips before the fault file manager is installed, so fm_ and path_ stay
// unset. TearDown still runs after a skip and clears the global file manager.
class ShreadServiceHelperTest : public helpertest::HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        if (!isRoot()) GTEST_SKIP() << "the privileged connection needs root, as in CI";
        writeInstalled();
        fm_ = std::make_shared<testsupport::FaultFileManager>();
        tessaly::setFileManager(fm_);
        path_ = home() + "/Documents/theirs.txt";
        writeFile(path_, "theirs");
        // The test's own account wrote the file on disk. Only the injected manager names bob as
        // its owner, and that is what sends the path to the helper.
        fm_->setOwner(path_, "bob");
    }
    void TearDown() override {
        tessaly::setFileManager(nullptr);
        HelperFixture::TearDown();
    }

    Report shredTheirs(ShreadService& shredder) {
        // The callback shares ownership of this slot, so one that arrives after the 30 second
        // limit still writes to live memory. On such a timeout the expectation fails and an empty
        // report is returned.
        auto report = std::make_shared<std::optional<Report>>();
        shredder.shred({platform::URL::fileURLWithPath(path_)},
                       [report](bool, const Report& r) { *report = r; });
        EXPECT_TRUE(platform::test::pumpUntil([&] { return report->has_value(); }, 30));
        return report->value_or(Report{});
    }

    std::shared_ptr<testsupport::FaultFileManager> fm_;
    std::string path_;
};

TEST_F(ShreadServiceHelperTest, ReplyItemsComeOverTheWire) {
    PlistDict item;
    item.set("Path", path_);
    // A 5 on the wire comes out as 1, ShredFail, in the report, while the description passes
    // through unchanged.
    item.set("DeleteStatus", PlistValue(5));
    item.set("DeleteDesc", "overwrite failed");
    PlistDict result;
    result.set(path_, item);
    HelperService service(helpertest::replyWith(false, 0, result));
    ASSERT_TRUE(service.start());
    ShreadService shredder;
    EXPECT_EQ(shredTheirs(shredder), (Report{{path_, {1, "overwrite failed"}}}));
    ASSERT_EQ(service.received().size(), 1u);
    EXPECT_NE(shredder.privilegeHelper(), nullptr);
}

TEST_F(ShreadServiceHelperTest, AConnectionThatBreaksBeforeTheReplyGivesPrivilegeFail) {
    HelperService service([](platform::XPCConnection& server, const std::string& selector,
                             const PlistArray&, platform::XPCReplyBlock) {
        // The connection is invalidated and the reply block left uncalled, so the run has to end
        // through the broken connection, with status 3, PrivilegeFail.
        if (selector == "handleEvent:eventDict:reply:") server.invalidate();
    });
    ASSERT_TRUE(service.start());
    ShreadService shredder;
    EXPECT_EQ(shredTheirs(shredder), (Report{{path_, {3, ShreadService::helperLostText}}}));
    EXPECT_EQ(shredder.privilegeHelper(), nullptr) << "the broken proxy is not kept";
    EXPECT_EQ(read(path_), "theirs");
}

}  // namespace
