#pragma once
// Per-domain user defaults, kept as a property list at
// "/Users/<login>/Library/Preferences/<domain>.plist" (a logical path, through the file-system
// root). The file is read on first use and rewritten atomically on every change. Safe to use
// from several threads.

#include <mutex>
#include <optional>
#include <string>

#include "Platform/Base/Types.h"
#include "Platform/Encoding/PropertyList.h"

namespace platform {

class UserDefaults {
  public:
    // The application's domain: the main bundle identifier, or "Tessaly" when there is none.
    static UserDefaults& standard();

    // A named domain. A name that cannot be a file name (empty, ".", "..", holding "/" or a
    // NUL) keeps its values in memory only, and synchronize() reports false.
    explicit UserDefaults(std::string suiteName);

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    std::string domain() const;
    // Logical path of the domain's file; "" when the domain has none.
    std::string filePath() const;

    std::optional<PlistValue> objectForKey(const std::string& key);
    // Strings as they are; numbers as their decimal text.
    std::optional<std::string> stringForKey(const std::string& key);
    // Integers, reals (truncated), booleans (0/1) and numeric texts; 0 otherwise.
    Int integerForKey(const std::string& key);
    // Booleans, non-zero numbers, and texts beginning with Y, y, T, t or a non-zero digit.
    bool boolForKey(const std::string& key);
    PlistDict dictionaryRepresentation();

    // A null value removes the key.
    void set(const std::string& key, PlistValue value);
    void removeObjectForKey(const std::string& key);
    // Writes the values held now; false when they cannot be stored.
    bool synchronize();

  private:
    struct StandardTag {};
    explicit UserDefaults(StandardTag);

    std::string domainLocked() const;
    std::string pathLocked() const;
    void loadIfNeededLocked();
    bool writeLocked();

    const bool standard_;
    const std::string suite_;
    mutable std::mutex mutex_;  // guards loaded_, loadedHostPath_ and values_
    bool loaded_ = false;
    std::string loadedHostPath_;  // the file the values came from
    PlistDict values_;
};

}  // namespace platform
