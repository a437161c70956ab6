#pragma once
// The shared helper client of the library, replaced in tests: it hands out the proxy it was
// given, or no proxy with a message, and records what it was asked for.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"

namespace testsupport {

class FakePrivilegeHelper : public tessaly::PrivilegeHelper {
  public:
    FakePrivilegeHelper() = default;
    FakePrivilegeHelper(std::shared_ptr<tessaly::HelperProtocol> proxy,
                        std::optional<std::string> failure)
        : proxy_(std::move(proxy)), failure_(std::move(failure)) {}

    std::pair<std::shared_ptr<tessaly::HelperProtocol>, std::optional<std::string>> getHelperTool(
        const std::string& machServiceName, const std::string& privilegeType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.emplace_back(machServiceName, privilegeType);
        if (proxy_) return {proxy_, std::nullopt};
        return {nullptr, failure_};
    }

    void give(std::shared_ptr<tessaly::HelperProtocol> proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        proxy_ = std::move(proxy);
    }
    void refuse(std::optional<std::string> message) {
        std::lock_guard<std::mutex> lock(mutex_);
        proxy_.reset();
        failure_ = std::move(message);
    }
    // (machServiceName, privilegeType) of every request, in order.
    std::vector<std::pair<std::string, std::string>> asked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<tessaly::HelperProtocol> proxy_;
    std::optional<std::string> failure_;
    std::vector<std::pair<std::string, std::string>> asked_;
};

}  // namespace testsupport
