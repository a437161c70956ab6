/*
 * Answers requests for rights as a whole, from the effective uid or a process-wide test policy.
 * The public functions share one State and hold its mutex while they read or change it.
 * AuthorizationCreate enters a new reference in the live set, AuthorizationCopyRights can turn it
 * into a granted one, and AuthorizationFree takes it out and deletes it. A reference passed in is
 * looked up in that set before its contents are read. Item names must be present but are not
 * compared.
 */
#include "Platform/Security/Authorization.h"

#include <unistd.h>

#include <mutex>
#include <set>

namespace platform {

// granted is guarded by State::mutex too. Once true it stays so until the reference is freed.
struct AuthorizationOpaqueRef {
    bool granted = false;
};

namespace {

struct State {
    std::mutex mutex;  // guards live and policy
    // Owns the references handed out; AuthorizationFree is where they are deleted.
    std::set<AuthorizationRef> live;
    AuthorizationTestPolicy policy = AuthorizationTestPolicy::system;
};

// Created on first use and not deleted, so calls made while static objects are destroyed at exit
// still find the mutex.
State& state() {
    static State* s = new State;
    return *s;
}

// A null set or a count of 0 is valid even with null items; a count of 2 with null items is not.
bool validSet(const AuthorizationItemSet* set) {
    if (!set || set->count == 0) return true;
    if (!set->items) return false;
    for (std::uint32_t i = 0; i < set->count; ++i)
        if (!set->items[i].name) return false;
    return true;
}

// The answer to a request for rights, under the state's lock.
OSStatus decide(AuthorizationTestPolicy policy) {
    switch (policy) {
        case AuthorizationTestPolicy::grant:
            return errAuthorizationSuccess;
        case AuthorizationTestPolicy::deny:
            return errAuthorizationDenied;
        case AuthorizationTestPolicy::cancel:
            return errAuthorizationCanceled;
        // failCreate concerns creation alone, so AuthorizationCopyRights then answers as under
        // system.
        case AuthorizationTestPolicy::failCreate:
        case AuthorizationTestPolicy::system:
            break;
    }
    return ::geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization) {
    // Cleared first, so that each error return leaves the caller a null reference.
    if (authorization) *authorization = nullptr;
    if (!validSet(rights) || !validSet(environment)) return errAuthorizationInvalidSet;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.policy == AuthorizationTestPolicy::failCreate) return errAuthorizationInternal;
    // Without the extend flag the rights are not asked for, and the new reference starts
    // ungranted.
    bool asks = rights && rights->count > 0 && (flags & kAuthorizationFlagExtendRights);
    bool granted = false;
    if (asks) {
        OSStatus status = decide(s.policy);
        if (status != errAuthorizationSuccess) return status;
        granted = true;
    }
    // Pre-authorisation alone: there is no reference to hand back.
    if (!authorization) return errAuthorizationSuccess;
    auto* ref = new AuthorizationOpaqueRef;
    ref->granted = granted;
    s.live.insert(ref);
    *authorization = ref;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags) {
    if (!validSet(rights) || !validSet(environment)) return errAuthorizationInvalidSet;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!authorization || !s.live.count(authorization)) return errAuthorizationInvalidRef;
    if (!rights || rights->count == 0) return errAuthorizationSuccess;
    // Nothing new is asked for here; the answer is what an earlier request left.
    if (!(flags & kAuthorizationFlagExtendRights))
        return authorization->granted ? errAuthorizationSuccess : errAuthorizationDenied;
    OSStatus status = decide(s.policy);
    // Set on success only: a later denial or cancel does not take back an earlier grant.
    if (status == errAuthorizationSuccess) authorization->granted = true;
    return status;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.live.find(authorization);
    if (it == s.live.end()) return errAuthorizationInvalidRef;
    // Once erased, a second call with the same pointer ends in errAuthorizationInvalidRef above.
    s.live.erase(it);
    delete authorization;
    return errAuthorizationSuccess;
}

bool authorizationIsGranted(AuthorizationRef authorization) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return authorization && s.live.count(authorization) && authorization->granted;
}

void setAuthorizationTestPolicy(AuthorizationTestPolicy policy) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.policy = policy;
}

AuthorizationTestPolicy authorizationTestPolicy() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.policy;
}

std::size_t authorizationLiveReferenceCount() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.live.size();
}

}  // namespace platform
