/*
 * Sets up and checks a scanned item whose place is taken by a twin with a name that folds alike.
 * For each row a test calls makeListed before its scan, replaceByTwin before the clean, twinIntact
 * after it, and clearRow before the next row.
 */
#include "tests/support/CaseTwins.h"

namespace testsupport {
namespace {

const char kTwinContents[] = "someone else's";

}  // namespace

std::vector<CaseTwin> caseTwins(const std::string& home) {
    return {
        {"file", home + "/Documents/Report.txt", home + "/Documents/report.txt"},
        {"folder", home + "/Library/Caches/Foo", home + "/Library/Caches/foo", true},
        {"NFC name, NFD twin", home + "/Documents/caf\xC3\xA9", home + "/Documents/cafe\xCC\x81"},
        {"trash item", home + "/.Trash/report.pdf", home + "/.Trash/Report.PDF"},
        {"another user's twin in the shared folder", "/Users/Shared/Report.txt",
         "/Users/Shared/report.txt", false, true},
    };
}

void makeListed(TempRoot& root, const CaseTwin& row) {
    if (row.shared) {
        root.mkdir("/Users/Shared");
        root.chmod("/Users/Shared", 01777);
    }
    root.writeFile(row.folder ? row.listed + "/data" : row.listed, "listed");
}

void replaceByTwin(TempRoot& root, const CaseTwin& row) {
    // The listed item goes first: on a case-insensitive volume the twin's spelling could otherwise
    // reach it.
    root.remove(row.listed);
    root.writeFile(row.folder ? row.twin + "/data" : row.twin, kTwinContents);
    if (row.shared) root.chown(row.twin, kNobodyUID, kNogroupGID);
}

bool twinIntact(const TempRoot& root, const CaseTwin& row) {
    const std::string file = row.folder ? row.twin + "/data" : row.twin;
    // The contents tell the twin from the listed item, which held "listed".
    return root.exists(file) && root.read(file) == kTwinContents;
}

void clearRow(TempRoot& root, const CaseTwin& row) {
    root.remove(row.listed);
    root.remove(row.twin);
}

}  // namespace testsupport
