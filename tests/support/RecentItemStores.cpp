/*
 * Builds the recently used lists that tests feed to readers and rewriters, and reads one back for
 * checking. Finder's preferences are a plain property list whose folder entries carry a name and a
 * bookmark. Shared file lists come in two ways from the same entries: through the library's
 * archiver, or as XML assembled here object by object, so that decoding can be tested without
 * relying on the encoder. The reader goes through the library's decoder and returns one text per
 * entry, in list order.
 */
#include "tests/support/RecentItemStores.h"

#include <gtest/gtest.h>

#include "Platform/FileSystem/DataFile.h"
#include "Platform/Foundation/URL.h"

namespace testsupport {
namespace {

using platform::ArchivedDictionary;
using platform::ArchivedObject;

// Encodes three bytes at a time as four letters of six bits each, so "Man" becomes "TWFu". An
// empty input gives an empty text.
std::string base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The unsigned char casts stop bytes from 0x80 up from being sign-extended and spoiling
        // the neighbouring bits.
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
    }
    // One byte is left: its 8 bits fill two letters, padded with two signs, so "M" becomes "TQ==".
    // With two bytes left, three letters and one sign follow, so "Ma" becomes "TWE=".
    if (i + 1 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += "=";
    }
    return out;
}

// In XML a keyed archive writes a reference as a dictionary with the single key CF$UID, whose
// integer is an index into $objects.
std::string uid(size_t n) {
    return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>";
}

std::string classEntry(const std::string& name, const std::string& base) {
    return "<dict><key>$classname</key><string>" + name +
           "</string><key>$classes</key><array><string>" + name + "</string><string>" + base +
           "</string></array></dict>";
}

}  // namespace

std::string finderPreferences(const std::string& home) {
    return home + "/Library/Preferences/com.apple.finder.plist";
}

std::string sharedFileListFolder(const std::string& home) {
    return home + "/Library/Application Support/com.apple.sharedfilelist";
}

void writeFinderPreferences(TempRoot& root, const std::optional<platform::PlistArray>& folders,
                            platform::PlistFormat format) {
    platform::PlistDict prefs;
    prefs.set("ShowStatusBar", platform::PlistValue(true));
    if (folders) prefs.set("FXRecentFolders", platform::PlistValue(*folders));
    auto bytes = platform::serializePlist(platform::PlistValue(prefs), format);
    // A fatal assertion leaves only this function, so the calling test runs on without the file
    // unless it checks for the failure itself.
    ASSERT_TRUE(bytes);
    root.writeFile(finderPreferences(root.home()), *bytes);
}

platform::PlistValue recentFolder(const std::string& name) {
    platform::PlistDict entry;
    entry.set("name", platform::PlistValue(name));
    // The bookmark always points below /Users/alice, whatever home the root has, so a test that
    // needs the target to exist must create it there.
    const std::string mark = bookmarkTo("/Users/alice/" + name);
    entry.set("file-bookmark",
              platform::PlistValue(platform::PlistData{{mark.begin(), mark.end()}}));
    return platform::PlistValue(entry);
}

std::string bookmarkTo(const std::string& path) {
    return std::string(platform::URL::fileURLWithPath(path, false).absoluteString());
}

ArchivedObject sharedFileList(const std::vector<ListEntry>& entries) {
    platform::ArchivedArray items;
    for (const ListEntry& e : entries) {
        ArchivedDictionary entry;
        // A missing member leaves out its key altogether instead of storing an empty value, so a
        // test can tell "no name" from "empty name".
        if (e.name) entry.set("Name", ArchivedObject(*e.name));
        if (e.bookmark)
            entry.set(
                "Bookmark",
                ArchivedObject(platform::PlistData{{e.bookmark->begin(), e.bookmark->end()}}));
        if (e.uuid) entry.set("uuid", ArchivedObject(*e.uuid));
        entry.set("visibility", ArchivedObject(platform::Int64(0)));
        items.push_back(ArchivedObject(std::move(entry)));
    }
    ArchivedDictionary properties;
    properties.set("lastChange", ArchivedObject(platform::Int64(7)));
    ArchivedDictionary root;
    root.set("items", ArchivedObject(std::move(items)));
    root.set("properties", ArchivedObject(std::move(properties)));
    return ArchivedObject(std::move(root));
}

void writeSharedFileList(TempRoot& root, const std::string& path,
                         const std::vector<ListEntry>& entries) {
    auto bytes = platform::archivedDataWithRootObject(sharedFileList(entries));
    ASSERT_TRUE(bytes);
    root.writeFile(path, *bytes);
}

// Every value becomes an element of one flat list, and containers hold only indexes into it. With
// a single entry that has just a uuid, 5 and 6 are the uuid key and text, 7 and 8 the visibility
// pair, 9 the entry and 10 the array. Then 11 and 12 hold lastChange and its 7, 13 the properties,
// and 14 and 15 the root's two keys. Names, uuids and the class name go in unescaped, so they must
// hold no XML markup.
std::string handWrittenListXML(const std::vector<ListEntry>& entries,
                               const std::string& entryClass) {
    // Objects: 0 $null, 1 the root, 2 the dictionary class, 3 the array class, 4 the entry
    // class, then the texts and values as they come.
    std::vector<std::string> objects = {"<string>$null</string>", "", "", "", ""};
    auto add = [&](std::string xml) {
        objects.push_back(std::move(xml));
        return objects.size() - 1;
    };
    // Only returns the XML; the caller decides whether it is added as a new object or put into a
    // reserved slot.
    auto dict = [&](const std::vector<std::pair<size_t, size_t>>& members, size_t cls) {
        std::string keys, values;
        for (auto [k, v] : members) {
            keys += uid(k);
            values += uid(v);
        }
        return "<dict><key>NS.keys</key><array>" + keys + "</array><key>NS.objects</key><array>" +
               values + "</array><key>$class</key>" + uid(cls) + "</dict>";
    };
    objects[2] = classEntry("NSDictionary", "NSObject");
    objects[3] = classEntry("NSArray", "NSObject");
    // The entries' class has its own slot, so a test can name an unusual one while the root and
    // the properties stay NSDictionary.
    objects[4] = classEntry(entryClass, "NSObject");
    std::string items;
    for (const ListEntry& e : entries) {
        std::vector<std::pair<size_t, size_t>> members;
        // The two add calls may run in either order, so the key can get the higher index. This
        // does no harm, as each call returns the index of its own object.
        if (e.name)
            members.emplace_back(add("<string>Name</string>"),
                                 add("<string>" + *e.name + "</string>"));
        if (e.bookmark)
            members.emplace_back(add("<string>Bookmark</string>"),
                                 add("<data>" + base64(*e.bookmark) + "</data>"));
        if (e.uuid)
            members.emplace_back(add("<string>uuid</string>"),
                                 add("<string>" + *e.uuid + "</string>"));
        members.emplace_back(add("<string>visibility</string>"), add("<integer>0</integer>"));
        items += uid(add(dict(members, 4)));
    }
    const size_t array = add("<dict><key>NS.objects</key><array>" + items +
                             "</array><key>$class</key>" + uid(3) + "</dict>");
    const size_t properties =
        add(dict({{add("<string>lastChange</string>"), add("<integer>7</integer>")}}, 2));
    // The add calls on the right can reallocate the vector. Since C++17 the right side of an
    // assignment is evaluated first, so objects[1] is looked up only afterwards.
    objects[1] = dict(
        {{add("<string>items</string>"), array}, {add("<string>properties</string>"), properties}},
        2);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>$archiver</key><string>NSKeyedArchiver</string>"
        "<key>$version</key><integer>100000</integer>"
        "<key>$top</key><dict><key>root</key>" +
        uid(1) + "</dict><key>$objects</key><array>";
    for (const std::string& o : objects) out += o;
    return out + "</array></dict></plist>\n";
}

std::vector<std::string> listUUIDs(const std::string& path) {
    std::vector<std::string> out;
    auto bytes = platform::readDataFile(path);
    if (!bytes) {
        // ADD_FAILURE is used because the ASSERT macros cannot return a value. The empty result
        // looks like that of an empty list, and only the recorded failure tells them apart.
        ADD_FAILURE() << "cannot read " << path;
        return out;
    }
    auto root = platform::unarchiveObjectWithData(*bytes);
    const ArchivedObject* items =
        root && root->asDictionary() ? root->asDictionary()->find("items") : nullptr;
    if (!items || !items->asArray()) {
        ADD_FAILURE() << path << " is not a list";
        return out;
    }
    for (const ArchivedObject& item : *items->asArray()) {
        const ArchivedObject* uuid =
            item.asDictionary() ? item.asDictionary()->find("uuid") : nullptr;
        // An entry whose uuid is missing or not a string still yields a text, so positions in the
        // result match positions in the list.
        out.push_back(uuid && uuid->asString() ? *uuid->asString() : "<none>");
    }
    return out;
}

}  // namespace testsupport
