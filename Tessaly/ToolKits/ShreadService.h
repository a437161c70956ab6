#pragma once
// Shredding of files and folders the application names. Every entry point returns at once and
// reports once, later, through its callback.
//
// A regular file the user may delete and owns is overwritten in-process (ShredFileService) and
// then removed. Every other item goes to the privileged helper in one Shred request per run,
// which overwrites and removes it with root rights. A folder is shredded item by item: only
// what is not a folder is overwritten, and its folders are removed bottom-up, each only once it
// is empty, so nothing below a folder is ever removed without having been shredded.
//
// Nothing is opened for overwriting but a regular file: a symlink is removed itself (what it
// points to keeps its content); FIFOs, sockets, device nodes and folders handed to shredFiles
// are reported ShredFail and left alone. An overwrite that fails is reported ShredFail with its
// text and the file stays; a removal that fails is reported DeleteFail.
//
// Report: path (a URL's path) -> (ShredStatus raw value, error text, "" when none), and a flag
// that is true when every reported path has Success. shred's finish runs on the main queue;
// shredFiles and shredFolder call back on their calling thread when they have nothing to do,
// else from a task of their own serial runner.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tessaly/Model/Common.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Units/FileManagerSlot.h"

namespace platform {
class FileManager;
}

namespace tessaly {

class HelperProtocol;

class ShreadService {
  public:
    enum class ShredStatus : Int {
        Success = 0,
        ShredFail = 1,
        DeleteFail = 2,
        PrivilegeFail = 3,
        Prepare = 4,  // handed to the helper, which has not said anything about it
    };
    // Offered to callers; no operation here uses it.
    enum class ShredType : Int { Folder = 1, File = 2 };

    using ShredEntry = std::pair<Int, std::string>;
    using ShredReport = std::map<std::string, ShredEntry>;
    using ShredCallback = std::function<void(bool resultBool, const ShredReport& dict)>;

    // init(rawValue:): nullopt outside 0...4.
    static std::optional<ShredStatus> ShredStatusFromRawValue(Int raw);

    // Texts of the failures this service reports itself.
    static constexpr const char* noHelperText = "Cann't Get Helper.Unkown reason.";
    // A helper that fails a run with a reason of its own (a refusal) gives that instead.
    static constexpr const char* helperLostText =
        "The helper's connection broke before it answered.";
    static constexpr const char* notRegularFileText = "Not a regular file: nothing was written.";

    ShreadService();
    virtual ~ShreadService() = default;
    ShreadService(const ShreadService&) = delete;
    ShreadService& operator=(const ShreadService&) = delete;

    // The helper's proxy, once a run of this object obtained one; later runs reuse it. A run
    // whose helper connection breaks drops it. Locked: runs read and store it from their own
    // threads.
    std::shared_ptr<HelperProtocol> privilegeHelper() const;
    void setPrivilegeHelper(std::shared_ptr<HelperProtocol> helper);

    // Splits urls into folders and other existing items (a missing path is dropped without an
    // entry; a URL given twice counts once), shreds both halves at once and calls finish on the
    // main queue with the joined report. Folders are walked on the calling thread.
    virtual void shred(const std::vector<URL>& urls, ShredCallback finish);
    // Items that are not folders: in-process or through the helper, then removed.
    virtual void shredFiles(const std::vector<URL>& urls, ShredCallback resultProcess);
    // Folders, each reported as one entry: Success once everything below it was shredded and
    // it is gone; ShredFail (kept, with what is left in it) when any item failed; DeleteFail
    // when it could not be removed afterwards. A folder with nothing in it is not reported.
    virtual void shredFolder(const std::vector<URL>& urls, ShredCallback resultProcess);

    struct HelperSlot;

  private:
    std::shared_ptr<HelperSlot> helper_;
};

template <>
struct RawValueRange<ShreadService::ShredStatus> {
    static constexpr Int first = 0, last = 4;
};
template <>
struct RawValueRange<ShreadService::ShredType> {
    static constexpr Int first = 1, last = 2;
};

}  // namespace tessaly
