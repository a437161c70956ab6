// The permission names of the privacy scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tessaly/Scan/Privacy/PrivacyScanService.h"

using tessaly::PrivacyScanService;
using Name = PrivacyScanService::AppPermissionsName;

// Checks each name in three directions: from value to text, from text back to value, and from
// value to short name. A short name is the raw name without "kTCCService", or empty for the names
// that offer none.
TEST(AppPermissionsNameTest, FortyNamesInDeclarationOrderWithTheirShortNames) {
    struct Row {
        const char* raw;
        const char* shortName;
    };
    // The place in this table is the enumeration's value, kTCCServiceCamera being 16, so a name
    // added to the enumeration has to go in at the same place here.
    const std::vector<Row> table = {
        {"kTCCServiceAll", ""},
        {"kTCCServiceAddressBook", "AddressBook"},
        {"kTCCServiceContactsLimited", ""},
        {"kTCCServiceContactsFull", ""},
        {"kTCCServiceCalendar", "Calendar"},
        {"kTCCServiceReminders", "Reminders"},
        {"kTCCServiceTwitter", ""},
        {"kTCCServiceFacebook", ""},
        {"kTCCServiceSinaWeibo", ""},
        {"kTCCServiceLiverpool", ""},
        {"kTCCServiceUbiquity", ""},
        {"kTCCServiceTencentWeibo", ""},
        {"kTCCServiceShareKit", ""},
        {"kTCCServicePhotos", "Photos"},
        {"kTCCServicePhotosAdd", ""},
        {"kTCCServiceMicrophone", "Microphone"},
        {"kTCCServiceCamera", "Camera"},
        {"kTCCServiceWillow", ""},
        {"kTCCServiceMediaLibrary", ""},
        {"kTCCServiceSiri", ""},
        {"kTCCServiceMotion", ""},
        {"kTCCServiceSpeechRecognition", ""},
        {"kTCCServiceAppleEvents", "AppleEvents"},
        {"kTCCServiceLinkedIn", ""},
        {"kTCCServiceAccessibility", "Accessibility"},
        {"kTCCServicePostEvent", ""},
        {"kTCCServiceListenEvent", ""},
        {"kTCCServiceLocation", ""},
        {"kTCCServiceSystemPolicyAllFiles", "SystemPolicyAllFiles"},
        {"kTCCServiceSystemPolicySysAdminFiles", "SystemPolicySysAdminFiles"},
        {"kTCCServiceSystemPolicyDeveloperFiles", "SystemPolicyDeveloperFiles"},
        {"kTCCServiceSystemPolicyRemovableVolumes", "SystemPolicyRemovableVolumes"},
        {"kTCCServiceSystemPolicyNetworkVolumes", "SystemPolicyNetworkVolumes"},
        {"kTCCServiceSystemPolicyDesktopFolder", "SystemPolicyDesktopFolder"},
        {"kTCCServiceSystemPolicyDownloadsFolder", "SystemPolicyDownloadsFolder"},
        {"kTCCServiceSystemPolicyDocumentsFolder", "SystemPolicyDocumentsFolder"},
        {"kTCCServiceScreenCapture", "ScreenCapture"},
        {"kTCCServiceDeveloperTool", ""},
        {"kTCCServiceFileProviderPresence", ""},
        {"kTCCServiceFileProviderDomain", ""},
    };
    // Both counts are asserted before the loop, so the cast from index to name stays within the
    // enumeration and no name is left unchecked.
    ASSERT_EQ(table.size(), 40u);
    ASSERT_EQ(PrivacyScanService::AppPermissionsNameCount, 40);
    int offered = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].raw);
        const Name name = static_cast<Name>(i);
        EXPECT_EQ(PrivacyScanService::rawValue(name), table[i].raw);
        EXPECT_EQ(PrivacyScanService::AppPermissionsNameFromRawValue(table[i].raw), name);
        EXPECT_EQ(PrivacyScanService::getCateogoryName(name), table[i].shortName);
        // Counts the names with a short name; the total of 17 catches a table edit that adds or
        // empties one.
        offered += std::string(table[i].shortName).empty() ? 0 : 1;
    }
    EXPECT_EQ(offered, 17);
    // The loop knows the names only by position; this ties one enumerator, by its identifier, to
    // its text.
    EXPECT_EQ(Name::kTCCServiceCamera,
              PrivacyScanService::AppPermissionsNameFromRawValue("kTCCServiceCamera"));
}

// Near misses must give no value: other case, the short name, added spaces or letters, the bare
// prefix and a name outside the table. The final check passes the length 19 for the 17 letters,
// the NUL and the x; without it the string would end at the NUL and equal the real name.
TEST(AppPermissionsNameTest, OnlyTheExactNameConverts) {
    for (const char* text : {"ktccservicecamera", "KTCCSERVICECAMERA", "Camera", "",
                             "kTCCServiceCamera ", " kTCCServiceCamera", "kTCCServiceCameraX",
                             "kTCCService", "kTCCServiceBluetoothAlways"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PrivacyScanService::AppPermissionsNameFromRawValue(text).has_value());
    }
    // A text holding a NUL is not the name it starts with.
    EXPECT_FALSE(
        PrivacyScanService::AppPermissionsNameFromRawValue(std::string("kTCCServiceCamera\0x", 19))
            .has_value());
}
