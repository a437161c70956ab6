#include "Host/PrivilegedEventHelper/EventHelperService.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "Host/PrivilegedEventHelper/FileOperations.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Security/Administrators.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/System/ProcessMemory.h"

namespace eventhelper {
namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

constexpr std::int64_t kToolNotStarted = 127;

PlistValue statusValue(ItemStatus status) {
    return PlistValue(static_cast<std::int64_t>(status));
}

// "0", "17": the decimal keys the application numbers its entries with.
bool isIndexKey(const std::string& key) {
    if (key.empty() || key.size() > 18) return false;
    for (char c : key)
        if (c < '0' || c > '9') return false;
    return true;
}

// The folders whose plug-ins the application lists, and their " Disabled" twins.
constexpr const char* kPluginFolders[] = {"Spotlight", "PreferencePanes", "Internet Plug-Ins"};

bool sameLetters(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The plug-in folder the item lies directly in ("Spotlight", "Spotlight Disabled", ...), or
// none (with *why) for anything else: Clean and Move act as root, so they reach no further.
std::optional<std::string> pluginFolderOf(std::string path, std::string* why) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    *why = "not a plug-in of the system's plug-in folders: " + path;
    const std::string prefix = "/Library/";
    if (path.size() <= prefix.size() || !sameLetters(path.substr(0, prefix.size()), prefix))
        return std::nullopt;
    const std::string rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string folder = rest.substr(0, slash);
    const std::string leaf = rest.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos)
        return std::nullopt;
    for (const char* name : kPluginFolders) {
        const std::string base(name);
        if (sameLetters(folder, base) || sameLetters(folder, base + " Disabled")) return base;
    }
    return std::nullopt;
}

// A move stays within one kind's folder and its twin, from one to the other.
bool pluginMoveAllowed(const std::string& source, const std::string& destination,
                       std::string* why) {
    auto from = pluginFolderOf(source, why);
    if (!from) return false;
    auto to = pluginFolderOf(destination, why);
    if (!to) return false;
    // Both lie in a plug-in folder (pluginFolderOf): each has a folder above it.
    auto folderName = [](const std::string& p) {
        return std::string(platform::lastComponent(platform::parentFolder(p)));
    };
    if (*from != *to || sameLetters(folderName(source), folderName(destination))) {
        *why = "a plug-in moves only between its folder and that folder's twin: " + source +
               " to " + destination;
        return false;
    }
    return true;
}

// A scanned item of a Delete or a plug-in Clean: removed only while it is still the item its
// record describes. Without a record nothing could tell whether what lies at the path now is
// what the user saw, so nothing is touched.
ItemOutcome removeListedItem(const std::string& path, const PlistValue& value) {
    const PlistDict* entry = value.asDict();
    if (!entry) return {ItemStatus::DeleteError, EINVAL, "malformed request entry"};
    const PlistValue* record = entry->find(platform::kScanRecordKey);
    if (!record) return {ItemStatus::DeleteError, EINVAL, path + " has no record of the scan"};
    auto scanned = platform::scanRecordFromPlist(*record);
    if (!scanned) return {ItemStatus::DeleteError, EINVAL, "malformed scan record: " + path};
    // A folder listed as one item with all below it goes entry by entry, never whole.
    if (const PlistValue* listed = entry->find(platform::kFolderListingKey)) {
        auto listing = platform::folderListingFromPlist(*listed);
        if (!listing) return {ItemStatus::DeleteError, EINVAL, "malformed folder listing: " + path};
        return eventhelper::removeScannedItem(path, *scanned, &*listing);
    }
    return eventhelper::removeScannedItem(path, *scanned);
}

// The record of a Move entry: a scanned plug-in moves only while it is still that item; a path
// the user switched says so in place of a record. False, with the outcome, for an entry with
// neither (a scanned item whose record is missing), with both, or with a record that cannot be
// read: nothing moves.
bool movedRecord(const std::string& path, const PlistDict& entry,
                 std::optional<platform::ScanRecord>* scanned, ItemOutcome* failed) {
    const PlistValue* record = entry.find(platform::kScanRecordKey);
    const PlistValue* named = entry.find(platform::kNamedByUserKey);
    if (named) {
        if (!record && named->asBool() && *named->asBool()) return true;
        *failed = {ItemStatus::MoveFail, EINVAL, "malformed request entry: " + path};
        return false;
    }
    if (!record) {
        *failed = {ItemStatus::MoveFail, EINVAL, path + " has no record of the scan"};
        return false;
    }
    *scanned = platform::scanRecordFromPlist(*record);
    if (*scanned) return true;
    *failed = {ItemStatus::MoveFail, EINVAL, "malformed scan record: " + path};
    return false;
}

}  // namespace

EventHelperService::EventHelperService(ServiceSettings settings) : settings_(std::move(settings)) {}

void EventHelperService::log(const std::string& line) const {
    if (settings_.log) settings_.log(line);
}

bool EventHelperService::accept(const std::shared_ptr<platform::XPCConnection>& connection) {
    if (!connection) return false;
    auto refuse = [&](const std::string& why, const std::string& told) {
        auto peer = connection->peerIdentity();
        log("refused a client (pid " + std::to_string(peer ? peer->pid : 0) + "): " + why);
        connection->refuse(told);
        return false;
    };
    std::string why;
    if (settings_.userCheck && !settings_.userCheck(*connection, &why))
        return refuse(why.empty() ? std::string("not an administrator") : why,
                      platform::kNotAnAdministratorRefusal);
    if (!settings_.clientCheck || !settings_.clientCheck(*connection, &why))
        return refuse(why.empty() ? std::string("not the application") : why,
                      platform::codeCheckRefusal(*connection));
    std::weak_ptr<EventHelperService> weak = weak_from_this();
    ++connected_;
    ++idleGeneration_;
    connection->setInvalidationHandler([weak] {
        if (auto self = weak.lock()) {
            if (--self->connected_ == 0) self->startIdleTimer();
            self->closeIfIdle();
        }
        // What the client's requests and replies took goes back to the system.
        platform::returnFreedMemory();
    });
    if (settings_.requestCheck)
        connection->setMessageCheck([weak](const platform::XPCConnection& c) {
            auto self = weak.lock();
            std::string why;
            if (!self || self->settings_.requestCheck(c, &why)) return true;
            auto peer = c.peerIdentity();
            self->log("dropped a client (pid " + std::to_string(peer ? peer->pid : 0) +
                      "): " + why);
            return false;
        });
    connection->setExportedInterface(exportedInterface());
    // A large clean comes in several Deletes: what one removed holds for the next.
    auto ledger = std::make_shared<platform::RemovalLedger>();
    connection->setExportedObject([weak, ledger](const std::string& selector,
                                                 const PlistArray& args,
                                                 platform::XPCReplyBlock reply) {
        if (auto self = weak.lock())
            self->handleMessage(selector, args, std::move(reply), ledger.get());
    });
    connection->resume();
    return true;
}

void EventHelperService::handleMessage(const std::string& selector, const PlistArray& arguments,
                                       platform::XPCReplyBlock reply,
                                       platform::RemovalLedger* ledger) {
    ++running_;
    try {
        if (selector == kGetHelperVersionSelector) {
            if (reply) reply({PlistValue(settings_.version)});
        } else if (selector == kUninstallSelector) {
            bool ok = true;
            std::string message;
            for (const auto& path : settings_.installedFiles) {
                ItemOutcome o = removeOwnInstallation(path);
                if (!o.ok()) {
                    ok = false;
                    message += (message.empty() ? "" : "; ") + o.description;
                }
            }
            if (reply) reply({PlistValue(ok), PlistValue(message)});
        } else if (selector == kHandleEventSelector) {
            const std::int64_t* event = arguments.size() > 0 ? arguments[0].asInteger() : nullptr;
            const PlistDict* dict = arguments.size() > 1 ? arguments[1].asDict() : nullptr;
            if (event && *event == static_cast<std::int64_t>(EventID::CloseHelper)) {
                // Answered at once (the application ignores the reply, a waiting caller need
                // not wait); the service ends once its clients have gone.
                requestClose();
                if (reply) reply({PlistValue(true), PlistValue(std::int64_t{0}), PlistValue()});
            } else {
                EventReply r = event && dict ? handleEvent(*event, *dict, ledger)
                                             : EventReply{false, EINVAL, std::nullopt};
                if (reply)
                    reply({PlistValue(r.ok), PlistValue(r.code),
                           r.result ? PlistValue(std::move(*r.result)) : PlistValue()});
            }
        } else if (reply) {
            // The XPC layer lets only exported selectors through; a reply block still gets
            // exactly one call.
            reply({});
        }
    } catch (const std::exception& e) {
        log(std::string("request failed: ") + e.what());
        if (reply && selector == kHandleEventSelector)
            reply({PlistValue(false), PlistValue(std::int64_t{EIO}), PlistValue()});
        else if (reply && selector == kUninstallSelector)
            reply({PlistValue(false), PlistValue(std::string(e.what()))});
        else if (reply)
            reply({PlistValue(settings_.version)});
    }
    finishRequest();
}

void EventHelperService::startIdleTimer() {
    if (!settings_.onIdle || idled_.load()) return;
    const std::uint64_t generation = ++idleGeneration_;
    std::weak_ptr<EventHelperService> weak = weak_from_this();
    platform::DispatchQueue::global().asyncAfter(
        static_cast<double>(settings_.idleExit.count()) / 1000, [weak, generation] {
            auto self = weak.lock();
            // A client came (or went again) since: its own count runs.
            if (!self || self->idleGeneration_.load() != generation ||
                self->connected_.load() != 0 || self->idled_.load())
                return;
            // One count decides at a time: a client the listener takes while it stops may come
            // and go before onIdle is back, and start a count of its own.
            if (self->idling_.exchange(true)) return;
            // The socket first, so no new client waits on an instance on its way out; what was
            // accepted meanwhile is served before the end.
            if (!self->settings_.onIdle()) {
                self->idling_ = false;
                self->startIdleTimer();
                return;
            }
            self->idled_ = true;
            self->log("no client for a while: ending");
            self->requestClose();
            self->closeIfIdle();
        });
}

void EventHelperService::requestClose() {
    closing_ = true;
}

void EventHelperService::finishRequest() {
    --running_;
    closeIfIdle();
}

void EventHelperService::closeIfIdle() {
    if (closing_.load() && running_.load() == 0 && connected_.load() == 0 &&
        !closed_.exchange(true)) {
        if (settings_.onClose) settings_.onClose();
    }
}

EventReply EventHelperService::handleEvent(std::int64_t event, const PlistDict& eventDict,
                                           platform::RemovalLedger* ledger) {
    // One view of the protected locations for the whole request.
    platform::ProtectedLocationsBatch batch;
    switch (event) {
        case static_cast<std::int64_t>(EventID::Delete):
            return deleteItems(eventDict, ledger);
        case static_cast<std::int64_t>(EventID::Shred):
            return shredItems(eventDict);
        case static_cast<std::int64_t>(EventID::Maintenance):
            return maintenance(eventDict);
        default:
            return {false, EINVAL, std::nullopt};
    }
}

EventReply EventHelperService::deleteItems(const PlistDict& eventDict,
                                           platform::RemovalLedger* ledger) {
    EventReply reply{true, 0, PlistDict()};
    // Names of one hard-linked file: removing the first changes the file for the others.
    platform::RemovalLedger ownChanges;
    platform::RemovalLedger::Scope scope(ledger ? *ledger : ownChanges);
    for (const auto& [path, value] : eventDict) {
        PlistDict item;
        const PlistDict* entry = value.asDict();
        ItemOutcome o = removeListedItem(path, value);
        item.set(kDeleteStatusKey, statusValue(o.status));
        if (!o.ok()) item.set(kDeleteDescKey, PlistValue(o.description));
        if (entry) {
            for (const auto& [key, index] : *entry)
                if (isIndexKey(key) && index.isInteger()) item.set(key, index);
        }
        if (!o.ok()) {
            log("delete failed: " + o.description);
            if (reply.ok) reply.code = o.error;
            reply.ok = false;
        }
        reply.result->set(path, PlistValue(std::move(item)));
    }
    return reply;
}

EventReply EventHelperService::shredItems(const PlistDict& eventDict) {
    EventReply reply{true, 0, PlistDict()};
    for (const auto& [path, value] : eventDict) {
        (void)value;
        ItemOutcome o = shredItem(path);
        PlistDict item;
        item.set(kDeleteStatusKey, statusValue(o.status));
        item.set(kPathKey, PlistValue(path));
        item.set(kDeleteDescKey, PlistValue(o.description));
        if (!o.ok()) {
            log("shred failed: " + o.description);
            if (reply.ok) reply.code = o.error;
            reply.ok = false;
        }
        reply.result->set(path, PlistValue(std::move(item)));
    }
    return reply;
}

EventReply EventHelperService::runCommands(const std::vector<std::vector<std::string>>& commands,
                                           std::chrono::milliseconds deadline) {
    // What went wrong, by the tool's name, for the application to show under "Reason".
    auto failed = [](std::int64_t code, const std::string& reason) {
        PlistDict result;
        result.set(kReasonKey, PlistValue(reason));
        return EventReply{false, code, std::move(result)};
    };
    for (const auto& command : commands) {
        if (command.empty()) continue;
        const std::string tool(platform::lastComponent(command.front()));
        platform::ProcessResult r = platform::runProcess(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
            deadline);
        if (r && r->timedOut) {
            log(platform::toolTimedOutText(command.front(), deadline));
            return failed(ETIMEDOUT, platform::toolTimedOutText(tool, deadline));
        }
        if (!r) {
            log("could not start " + command.front());
            return failed(kToolNotStarted, tool + " could not be started");
        }
        if (r->status != 0) {
            log(command.front() + " failed with status " + std::to_string(r->status));
            return failed(r->status, tool + " failed with status " + std::to_string(r->status));
        }
    }
    return {true, 0, std::nullopt};
}

EventReply EventHelperService::maintenance(const PlistDict& eventDict) {
    const PlistValue* op = eventDict.find(kOperationValueKey);
    const std::int64_t* operation = op ? op->asInteger() : nullptr;
    if (!operation) return {false, EINVAL, std::nullopt};
    // The application's deadline, when it asks for a shorter one than the service's own.
    std::chrono::milliseconds deadline = settings_.toolDeadline;
    const PlistValue* asked = eventDict.find(kToolDeadlineKey);
    if (const std::int64_t* ms = asked ? asked->asInteger() : nullptr;
        ms && *ms > 0 && *ms < deadline.count())
        deadline = std::chrono::milliseconds(*ms);
    switch (*operation) {
        case static_cast<std::int64_t>(MaintenanceOperation::CleanDNS):
            return runCommands(settings_.cleanDNSCommands, deadline);
        case static_cast<std::int64_t>(MaintenanceOperation::RebuildSpotlight):
            return runCommands(settings_.rebuildSpotlightCommands, deadline);
        case static_cast<std::int64_t>(MaintenanceOperation::Clean):
        case static_cast<std::int64_t>(MaintenanceOperation::Move):
            break;
        default:
            return {false, EINVAL, std::nullopt};
    }
    const bool move = *operation == static_cast<std::int64_t>(MaintenanceOperation::Move);
    EventReply reply{true, 0, PlistDict()};
    for (const auto& [path, value] : eventDict) {
        if (path == kOperationValueKey) continue;
        ItemOutcome o;
        std::string why;
        std::string movedTo;
        std::optional<platform::ScanRecord> scanned;
        if (move) {
            const PlistValue* to = value.asDict() ? value.asDict()->find(kToPathKey) : nullptr;
            const std::string* destination = to ? to->asString() : nullptr;
            if (!destination)
                o = {ItemStatus::MoveFail, EINVAL, "no destination under \"ToPath\""};
            else if (!pluginMoveAllowed(path, *destination, &why))
                o = {ItemStatus::MoveFail, EACCES, why};
            else if (!movedRecord(path, *value.asDict(), &scanned, &o))
                ;  // a record that cannot be read moves nothing
            else if ((o = movePlugin(path, *destination, &movedTo, scanned ? &*scanned : nullptr))
                         .ok() &&
                     movedTo != *destination) {
                // The asked-for name was taken by then: say which one the item has now.
                PlistDict item;
                item.set(kToPathKey, PlistValue(movedTo));
                reply.result->set(path, PlistValue(std::move(item)));
            }
        } else if (!pluginFolderOf(path, &why)) {
            o = {ItemStatus::DeleteError, EACCES, why};
        } else {
            o = removeListedItem(path, value);
        }
        if (o.ok()) continue;
        log((move ? "move failed: " : "clean failed: ") + o.description);
        if (reply.ok) reply.code = o.error;
        reply.ok = false;
        PlistDict item;
        item.set(kDeleteStatusKey, statusValue(o.status));
        item.set(kDeleteDescKey, PlistValue(o.description));
        reply.result->set(path, PlistValue(std::move(item)));
    }
    return reply;
}

}  // namespace eventhelper
