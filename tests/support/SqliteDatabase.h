#pragma once
// SQLite databases for tests, made and read the way another application would: straight through
// SQLite on the host path of a logical path under the current file-system root, never through
// the library. Failures end the test with a GoogleTest failure naming the path.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsupport {

// Creates the database when missing and runs the statements on it; gives the logical path.
std::string makeDatabase(const std::string& logical, const std::string& sql);

// The rows of a query, each column as text ("NULL" for SQL NULL).
std::vector<std::vector<std::string>> queryDatabase(const std::string& logical,
                                                    const std::string& sql);

// A second connection holding an exclusive transaction on the database (as a browser that has
// it open for writing), until destroyed.
class DatabaseLock {
  public:
    explicit DatabaseLock(const std::string& logical);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace testsupport
