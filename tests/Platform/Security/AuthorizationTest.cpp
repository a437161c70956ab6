/*
 * Drives the creation, extension and release of authorization references under different test
 * policies, and checks the status, the reference handed back and whether it counts as granted. The
 * policy outlives a single call and is shared by the tests, so the fixture sets it back to system
 * after each one. The fixture also compares the number of live references before and after, which
 * obliges a test to free what it creates.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/Security/Authorization.h"

namespace platform {
namespace {

class AuthorizationTest : public ::testing::Test {
  protected:
    // A baseline is taken instead of expecting zero, so references held before the test do not
    // count against it.
    void SetUp() override { liveBefore_ = authorizationLiveReferenceCount(); }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT has left the test body, so the policy does not
        // leak into the next test.
        setAuthorizationTestPolicy(AuthorizationTestPolicy::system);
        EXPECT_EQ(authorizationLiveReferenceCount(), liveBefore_);
    }

    // The request the helper installer makes: one right named by the domain text, 0x13.
    static OSStatus createWithRight(AuthorizationRef* ref) {
        AuthorizationItem item;
        item.name = "kSMDomainSystemLaunchd";
        AuthorizationRights rights{1, &item};
        return AuthorizationCreate(&rights, nullptr,
                                   kAuthorizationFlagInteractionAllowed |
                                       kAuthorizationFlagExtendRights |
                                       kAuthorizationFlagPreAuthorize,
                                   ref);
    }

    size_t liveBefore_ = 0;
};

TEST_F(AuthorizationTest, PolicyDecidesCreationAndRights) {
    struct Case {
        AuthorizationTestPolicy policy;
        OSStatus plainCreate;
        OSStatus withRight;
    };
    // Under the system policy the answer depends on the effective user: root gets the right and
    // others are denied, so the row holds for both.
    const OSStatus rootAnswer = ::geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
    const Case cases[] = {
        {AuthorizationTestPolicy::system, errAuthorizationSuccess, rootAnswer},
        {AuthorizationTestPolicy::grant, errAuthorizationSuccess, errAuthorizationSuccess},
        {AuthorizationTestPolicy::deny, errAuthorizationSuccess, errAuthorizationDenied},
        {AuthorizationTestPolicy::cancel, errAuthorizationSuccess, errAuthorizationCanceled},
        {AuthorizationTestPolicy::failCreate, errAuthorizationInternal, errAuthorizationInternal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        setAuthorizationTestPolicy(c.policy);

        // Starts as a non-null dummy, so the check below proves that a failed creation overwrites
        // the reference with null.
        AuthorizationRef plain = reinterpret_cast<AuthorizationRef>(1);
        EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &plain),
                  c.plainCreate);
        EXPECT_EQ(plain != nullptr, c.plainCreate == errAuthorizationSuccess);
        // No right was asked for, so even the grant policy leaves this one ungranted. After
        // failCreate the argument is null and the answer is still false.
        EXPECT_FALSE(authorizationIsGranted(plain));

        AuthorizationRef granted = reinterpret_cast<AuthorizationRef>(1);
        EXPECT_EQ(createWithRight(&granted), c.withRight);
        EXPECT_EQ(granted != nullptr, c.withRight == errAuthorizationSuccess);
        EXPECT_EQ(authorizationIsGranted(granted), c.withRight == errAuthorizationSuccess);

        for (AuthorizationRef r : {plain, granted}) {
            // A refused creation left null here, and freeing null is an error of its own.
            if (r) {
                EXPECT_EQ(AuthorizationFree(r, kAuthorizationFlagDefaults),
                          errAuthorizationSuccess);
            }
        }
    }
}

TEST_F(AuthorizationTest, RightsAskedOnlyWhenExtendingAndCopyRightsGrantsLater) {
    setAuthorizationTestPolicy(AuthorizationTestPolicy::grant);
    AuthorizationItem item;
    item.name = kSMRightBlessPrivilegedHelper;
    AuthorizationRights rights{1, &item};

    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(&rights, nullptr, kAuthorizationFlagDefaults, &ref),
              errAuthorizationSuccess);
    // Creation succeeded with rights in the call, but without the extend flag they are not
    // granted, even under the grant policy.
    EXPECT_FALSE(authorizationIsGranted(ref));
    EXPECT_EQ(AuthorizationCopyRights(ref, &rights, nullptr, kAuthorizationFlagDefaults),
              errAuthorizationDenied);

    setAuthorizationTestPolicy(AuthorizationTestPolicy::deny);
    EXPECT_EQ(AuthorizationCopyRights(ref, &rights, nullptr, kAuthorizationFlagExtendRights),
              errAuthorizationDenied);
    // The refusal leaves the reference alive, so the same one can still gain the right below.
    EXPECT_FALSE(authorizationIsGranted(ref));

    setAuthorizationTestPolicy(AuthorizationTestPolicy::grant);
    EXPECT_EQ(AuthorizationCopyRights(
                  ref, &rights, nullptr,
                  kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed),
              errAuthorizationSuccess);
    EXPECT_TRUE(authorizationIsGranted(ref));
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

TEST_F(AuthorizationTest, BadSetsAndStaleReferencesAreRefused) {
    AuthorizationItem unnamed;
    AuthorizationRights bad{1, &unnamed};
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(AuthorizationCreate(&bad, nullptr, kAuthorizationFlagExtendRights, &ref),
              errAuthorizationInvalidSet);
    EXPECT_EQ(ref, nullptr);
    AuthorizationRights missingItems{2, nullptr};
    // The set claims two items and has no array. It is refused even with flags 0, when no right is
    // being extended.
    EXPECT_EQ(AuthorizationCreate(&missingItems, nullptr, 0, &ref), errAuthorizationInvalidSet);

    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(ref, &bad, nullptr, kAuthorizationFlagExtendRights),
              errAuthorizationInvalidSet);
    // Success here shows that the refused set did not invalidate the reference.
    EXPECT_EQ(AuthorizationFree(ref, 0), errAuthorizationSuccess);
    // Freed: no longer usable, not freed twice.
    EXPECT_EQ(AuthorizationFree(ref, 0), errAuthorizationInvalidRef);
    EXPECT_FALSE(authorizationIsGranted(ref));
    AuthorizationItem item;
    item.name = "right";
    AuthorizationRights rights{1, &item};
    // This set is well formed, so the refusal comes from the freed reference.
    EXPECT_EQ(AuthorizationCopyRights(ref, &rights, nullptr, kAuthorizationFlagExtendRights),
              errAuthorizationInvalidRef);
    EXPECT_EQ(AuthorizationFree(nullptr, 0), errAuthorizationInvalidRef);
}

}  // namespace
}  // namespace platform
