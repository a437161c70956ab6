#include "Host/PrivilegedEventHelper/EventHelperService.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>

#include "Host/PrivilegedEventHelper/FileOperations.h"
#include "Platform/Foundation/Process.h"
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

}  // namespace

EventHelperService::EventHelperService(ServiceSettings settings) : settings_(std::move(settings)) {}

void EventHelperService::log(const std::string& line) const {
    if (settings_.log) settings_.log(line);
}

bool EventHelperService::accept(const std::shared_ptr<platform::XPCConnection>& connection) {
    if (!connection) return false;
    std::string why;
    if (!settings_.clientCheck || !settings_.clientCheck(*connection, &why)) {
        auto peer = connection->peerIdentity();
        log("refused a client (pid " + std::to_string(peer ? peer->pid : 0) +
            "): " + (why.empty() ? std::string("not the application") : why));
        return false;
    }
    std::weak_ptr<EventHelperService> weak = weak_from_this();
    ++connected_;
    connection->setInvalidationHandler([weak] {
        if (auto self = weak.lock()) {
            --self->connected_;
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
    connection->setExportedObject(
        [weak](const std::string& selector, const PlistArray& args, platform::XPCReplyBlock reply) {
            if (auto self = weak.lock()) self->handleMessage(selector, args, std::move(reply));
        });
    connection->resume();
    return true;
}

void EventHelperService::handleMessage(const std::string& selector, const PlistArray& arguments,
                                       platform::XPCReplyBlock reply) {
    ++running_;
    try {
        if (selector == kGetHelperVersionSelector) {
            if (reply) reply({PlistValue(settings_.version)});
        } else if (selector == kUninstallSelector) {
            bool ok = true;
            std::string message;
            for (const auto& path : settings_.installedFiles) {
                ItemOutcome o = removeItem(path);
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
                EventReply r = event && dict ? handleEvent(*event, *dict)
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

EventReply EventHelperService::handleEvent(std::int64_t event, const PlistDict& eventDict) {
    switch (event) {
        case static_cast<std::int64_t>(EventID::Delete):
            return deleteItems(eventDict);
        case static_cast<std::int64_t>(EventID::Shred):
            return shredItems(eventDict);
        case static_cast<std::int64_t>(EventID::Maintenance):
            return maintenance(eventDict);
        default:
            return {false, EINVAL, std::nullopt};
    }
}

EventReply EventHelperService::deleteItems(const PlistDict& eventDict) {
    EventReply reply{true, 0, PlistDict()};
    for (const auto& [path, value] : eventDict) {
        PlistDict item;
        ItemOutcome o;
        const PlistDict* entry = value.asDict();
        if (!entry) {
            o = {ItemStatus::DeleteError, EINVAL, "malformed request entry"};
        } else {
            o = removeItem(path);
        }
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

EventReply EventHelperService::runCommands(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& command : commands) {
        if (command.empty()) continue;
        platform::ProcessResult r = platform::runProcess(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
        if (!r.launched) {
            log("could not start " + command.front());
            return {false, kToolNotStarted, std::nullopt};
        }
        if (r.status != 0) {
            log(command.front() + " failed with status " + std::to_string(r.status));
            return {false, r.status, std::nullopt};
        }
    }
    return {true, 0, std::nullopt};
}

EventReply EventHelperService::maintenance(const PlistDict& eventDict) {
    const PlistValue* op = eventDict.find(kOperationValueKey);
    const std::int64_t* operation = op ? op->asInteger() : nullptr;
    if (!operation) return {false, EINVAL, std::nullopt};
    switch (*operation) {
        case static_cast<std::int64_t>(MaintenanceOperation::CleanDNS):
            return runCommands(settings_.cleanDNSCommands);
        case static_cast<std::int64_t>(MaintenanceOperation::RebuildSpotlight):
            return runCommands(settings_.rebuildSpotlightCommands);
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
        if (move) {
            const PlistValue* to = value.asDict() ? value.asDict()->find(kToPathKey) : nullptr;
            const std::string* destination = to ? to->asString() : nullptr;
            if (!destination)
                o = {ItemStatus::MoveFail, EINVAL, "no destination under \"ToPath\""};
            else
                o = moveItem(path, *destination);
        } else {
            o = removeItem(path);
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
