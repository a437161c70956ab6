#pragma once
// What the application's privileged helper serves: the three messages of its one interface,
// the event numbers, the per-item statuses and the dictionary keys of requests and replies.

#include <cstdint>

#include "Platform/XPC/XPCInterface.h"

namespace eventhelper {

inline constexpr const char* kProtocolName = "HelperProtocol";
inline constexpr const char* kGetHelperVersionSelector = "getHelperVersion:";
inline constexpr const char* kHandleEventSelector = "handleEvent:eventDict:reply:";
inline constexpr const char* kUninstallSelector = "uninstall:";

// The name the application's helper carries: the application's identifier + "Helper".
inline constexpr const char* kDefaultServiceName = "com.velmora.KlarevoHelper";

enum class EventID : std::int64_t { Delete = 1, Shred = 2, Maintenance = 3, CloseHelper = 4 };

// "DeleteStatus" values.
enum class ItemStatus : std::int64_t {
    Success = 1,
    OverTime = 2,
    DeleteError = 3,
    NoCause = 4,
    ShreadFail = 5,
    MoveFail = 6,
};

// "OperationValue" of a Maintenance request.
enum class MaintenanceOperation : std::int64_t {
    CleanDNS = 1,
    RebuildSpotlight = 2,
    Clean = 3,
    Move = 4,
};

inline constexpr const char* kDeleteStatusKey = "DeleteStatus";
inline constexpr const char* kDeleteDescKey = "DeleteDesc";
inline constexpr const char* kPathKey = "Path";
inline constexpr const char* kOperationValueKey = "OperationValue";
// A CleanDNS or RebuildSpotlight request's deadline for its tools (ms), and its failure's words.
inline constexpr const char* kToolDeadlineKey = "ToolDeadline";
inline constexpr const char* kReasonKey = "Reason";
inline constexpr const char* kToPathKey = "ToPath";

// The interface as exported: getHelperVersion: () -> (string);
// handleEvent:eventDict:reply: (integer, dictionary) -> (bool, integer, optional dictionary);
// uninstall: () -> (bool, string).
platform::XPCInterface exportedInterface();

}  // namespace eventhelper
