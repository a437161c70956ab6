#include "Quorvex/SystemOperations.h"

#include <utility>

namespace quorvex {

platform::PlistDict makeOperationReply(bool ok, platform::PlistDict resultMap,
                                       std::int64_t moduleIndex) {
    platform::PlistArray result;
    result.emplace_back(ok);
    result.emplace_back(std::move(resultMap));
    result.emplace_back(static_cast<platform::Int64>(moduleIndex));
    platform::PlistDict reply;
    reply.set("result", platform::PlistValue(std::move(result)));
    return reply;
}

SystemOperations::SystemOperations(SystemOperationSettings settings)
    : settings_(std::move(settings)) {}

void SystemOperations::getWIFIInfo(const OperationReply& reply, std::int64_t moduleIndex) {
    reply(makeOperationReply(false, {}, moduleIndex));
}

void SystemOperations::flushDNS(const OperationReply& reply, std::int64_t moduleIndex) {
    reply(makeOperationReply(false, {}, moduleIndex));
}

void SystemOperations::getUSBTrashInfo(const OperationFolders&, const ClientContext&,
                                       const OperationReply& reply, std::int64_t moduleIndex) {
    reply(makeOperationReply(false, {}, moduleIndex));
}

void SystemOperations::addFileToNTFS(const OperationFolders&, const ClientContext&,
                                     const OperationReply& reply, std::int64_t moduleIndex) {
    reply(makeOperationReply(false, {}, moduleIndex));
}

void SystemOperations::moveFileToNTFS(const OperationFolders&, const ClientContext&,
                                      const OperationReply& reply, std::int64_t moduleIndex) {
    reply(makeOperationReply(false, {}, moduleIndex));
}

void SystemOperations::handleUSB(const OperationFolders&, std::int64_t) {}

}  // namespace quorvex
