#include "tests/support/BrowserStores.h"

#include <filesystem>
#include <fstream>

#include "Platform/Foundation/FileSystemRoot.h"
#include "Platform/Foundation/UserIdentity.h"
#include "tests/support/SqliteDatabase.h"

namespace testsupport {
namespace {

void folder(const std::string& logical) {
    std::filesystem::create_directories(platform::toHostPath(logical));
}

void file(const std::string& logical, const std::string& contents) {
    std::filesystem::path host = platform::toHostPath(logical);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary);
    if (!(out << contents)) ADD_FAILURE() << "cannot write " << logical;
}

}  // namespace

std::string chromeFolder(const std::string& home) {
    return home + "/Library/Application Support/Google/Chrome";
}
std::string chromeProfile(const std::string& home, const std::string& name) {
    return chromeFolder(home) + "/" + name;
}
std::string firefoxProfiles(const std::string& home) {
    return home + "/Library/Application Support/Firefox/Profiles";
}
std::string firefoxProfile(const std::string& home, const std::string& name) {
    return firefoxProfiles(home) + "/" + name;
}

void makeChromeStores(const std::string& profile) {
    folder(profile);
    makeDatabase(profile + "/History",
                 "create table urls(id integer primary key, url text, title text);"
                 "create table visits(id integer primary key, url integer, visit_time integer);"
                 "create table downloads(id integer primary key, target_path text,"
                 " start_time integer);"
                 "create table keyword_search_terms(keyword_id integer, url_id integer,"
                 " term text);");
    makeDatabase(profile + "/Cookies",
                 "create table cookies(host_key text, creation_utc integer);");
    makeDatabase(profile + "/Login Data",
                 "create table logins(origin_url text, signon_realm text, username_value text,"
                 " password_value blob, date_created integer);");
    makeDatabase(profile + "/Web Data",
                 "create table autofill(name text, value text, date_created integer);");
}

void makeSampleChrome(const std::string& home, const std::string& name) {
    const std::string profile = chromeProfile(home, name);
    makeChromeStores(profile);
    const std::string downloads = home + "/Downloads";
    makeDatabase(profile + "/History",
                 "insert into urls values(1, 'https://one.example/a', 'One');"
                 "insert into urls values(2, 'https://two.example/', '');"
                 "insert into urls values(3, 'https://find.example/?q=x', 'find/Results');"
                 "insert into visits values(30, 1, 13300000000000000);"
                 "insert into visits values(31, 1, 13300000001000000);"
                 "insert into visits values(32, 2, null);"
                 "insert into downloads values(7, 'file://" +
                     downloads +
                     "/My%20File.zip', 13300000000000000);"
                     "insert into downloads values(8, '" +
                     downloads +
                     "/gone.pdf', 13200000000000000);"
                     "insert into keyword_search_terms values(1, 3, 'x');"
                     "insert into keyword_search_terms values(2, 3, 'y');");
    file(downloads + "/My File.zip", "zip");
    makeDatabase(profile + "/Cookies",
                 "insert into cookies values('.example.com', 13300000000000000);"
                 "insert into cookies values('host.example', 13300000005000000);");
    makeDatabase(profile + "/Login Data",
                 "insert into logins values('https://a.example/login', 'https://a.example/',"
                 " 'alice', x'0102', 13300000000000000);"
                 "insert into logins values('https://b.example/', 'https://b.example/', '',"
                 " x'0304', 13300000000000000);");
    makeDatabase(profile + "/Web Data",
                 "insert into autofill values('email', 'a@example.com', 13300000000000000);"
                 "insert into autofill values('city', 'Paris, France', 13300000000000000);");
    file(profile + "/Local Storage/leveldb/000003.log", "12345");
    file(profile + "/Local Storage/x.localstorage-journal", "j");
}

void makeFirefoxStores(const std::string& profile) {
    folder(profile);
    makeDatabase(profile + "/places.sqlite",
                 "create table moz_places(id integer primary key, url text, title text,"
                 " last_visit_date integer);"
                 "create table moz_historyvisits(id integer primary key, place_id integer,"
                 " visit_date integer);"
                 "create table moz_annos(id integer primary key, place_id integer, content text,"
                 " dateAdded integer);"
                 "create table moz_keywords(id integer primary key, keyword text,"
                 " place_id integer);"
                 "create table moz_bookmarks(id integer primary key, fk integer);");
    makeDatabase(profile + "/cookies.sqlite",
                 "create table moz_cookies(id integer primary key, baseDomain text,"
                 " creationTime integer);");
    makeDatabase(profile + "/formhistory.sqlite",
                 "create table moz_formhistory(id integer primary key, fieldname text,"
                 " firstUsed integer);");
}

std::string sampleLogins() {
    return R"({"nextId":4,"logins":[)"
           R"({"id":1,"hostname":"https://a.example","formSubmitURL":"https://a.example/login",)"
           R"("timeCreated":1700000000123,"encryptedPassword":"c2VjcmV0"},)"
           R"({"hostname":"https://noid.example"},"not an object",)"
           R"({"id":"2","formSubmitURL":"https://text.example/"},{"id":3}],"version":3})";
}

void makeSampleFirefox(const std::string& home, const std::string& name) {
    const std::string profile = firefoxProfile(home, name);
    makeFirefoxStores(profile);
    const std::string downloads = home + "/Downloads";
    makeDatabase(profile + "/places.sqlite",
                 "insert into moz_places values(1, 'https://one.example/a', 'One',"
                 " 1700000000000000);"
                 "insert into moz_places values(2, 'https://two.example/', null, null);"
                 "insert into moz_places values(3, 'https://kept.example/', 'Kept', null);"
                 "insert into moz_historyvisits values(40, 1, 1600000000000000);"
                 "insert into moz_historyvisits values(41, 1, 1700000000000000);"
                 "insert into moz_historyvisits values(42, 2, null);"
                 "insert into moz_historyvisits values(43, 3, 1700000000000000);"
                 "insert into moz_bookmarks values(1, 3);"
                 "insert into moz_annos values(50, 1, 'file://" +
                     downloads +
                     "/Report%20Final.pdf', 1.7e15);"
                     "insert into moz_annos values(51, 1, "
                     "'{\"state\":1,\"endTime\":1700000000000}', 1700000000000000);"
                     "insert into moz_annos values(52, 2, 'file://" +
                     downloads +
                     "/gone.zip', 1700000000000000);"
                     "insert into moz_keywords values(60, 'kw', 1);");
    file(downloads + "/Report Final.pdf", "pdf");
    makeDatabase(profile + "/cookies.sqlite",
                 "insert into moz_cookies values(70, 'example.com', 1700000000000000);");
    makeDatabase(profile + "/formhistory.sqlite",
                 "insert into moz_formhistory values(80, 'searchbar-history', 1700000000000000);");
    file(profile + "/logins.json", sampleLogins());
    // The list Firefox keeps beside its profiles folder.
    file(home + "/Library/Application Support/Firefox/profiles.ini",
         "[Profile0]\nName=default-release\nIsRelative=1\nPath=Profiles/" + name +
             "\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
    file(profile + "/storage/default/https+++one.example/ls/data.sqlite", "1234");
    file(profile + "/storage/default/https+++two.example/idb/x", "1");
}

}  // namespace testsupport
