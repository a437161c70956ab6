#include "Tessaly/Scan/Privacy/BrowserKinds.h"

#include <charconv>
#include <cmath>

#include "Tessaly/Scan/SuperScanService.h"

namespace tessaly::browser {
namespace {

// The title of a column cut by path rules, without a copy where the column is good text.
std::string_view lastComponentOf(const SqlColumns& r, int column, Shown& out) {
    return lastPathComponentView(displayView(r, column, out.text));
}

platform::URL pageOf(const SqlColumns& r, int pageColumn, int addressColumn, PageURLs* pages) {
    if (pages) return pages->of(r, pageColumn, addressColumn);
    return pageURL(displayText(r, addressColumn));
}

// A download's target as the browser keeps it: "file://" and "%20" taken off, then decoded.
platform::URL downloadURL(const std::string& target) {
    return platform::URL::fileURLWithPath(SuperScanService::handleStringToString(target), false);
}

// Download annotations hold the file's address; state annotations are not downloads.
constexpr std::string_view kStateAnnotation = "{\"state\":";

// Safari counts time from 2001-01-01 00:00:00 UTC.
constexpr double kSeconds1970To2001 = 978307200;

// Seconds since 2001 as stored; NULL counts as "1", anything but a decimal number as 0.
platform::Date safariTime(const SqlColumns& r, int column) {
    const std::string_view value = r.isNull(column) ? std::string_view("1") : r.bytes(column);
    double seconds = 0;
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
    if (ec != std::errc() || ptr != end || !std::isfinite(seconds)) seconds = 0;
    return platform::Date(seconds + kSeconds1970To2001);
}

}  // namespace

namespace safari {

// Safari titles each visit, not the page; an untitled visit shows its page's address. The
// title may be filled in later, so a clean compares the time and the address only.
const KindReader& visits() {
    static const KindReader reader{
        {{"history_visits", "id"},
         {"history_visits", "visit_time"},
         {"history_visits", "title"},
         {"history_items", "url"},
         {"history_visits", "history_item"}},
        "from history_items inner join history_visits on history_visits.history_item = "
        "history_items.id order by history_items.id, 2 desc",
        "from history_items inner join history_visits on history_visits.history_item = "
        "history_items.id where history_visits.id = ?1",
        false,
        true,
        true,
        [](const SqlColumns& r, platform::Date, PageURLs* pages, Shown& out) {
            out.title = displayView(r, 2, out.text);
            if (out.title.empty()) out.title = displayView(r, 3, out.text);
            out.date = safariTime(r, 1);
            out.url = pageOf(r, 4, 3, pages);
            return true;
        }};
    return reader;
}

}  // namespace safari

namespace chrome {

// The visit's own id is the key: the joined page has an "id" too. A page's visits come
// together (by visits.url, as its index has them) and share its address.
const KindReader& visits() {
    static const KindReader reader{
        {{"visits", "id"},
         {"visits", "visit_time"},
         {"urls", "url"},
         {"urls", "title"},
         {"visits", "url"}},
        "from visits inner join urls on visits.url = urls.id order by visits.url, visits.id",
        "from visits inner join urls on visits.url = urls.id where visits.id = ?1",
        false,  // a page's title changes with the page
        true,
        true,
        [](const SqlColumns& r, platform::Date now, PageURLs* pages, Shown& out) {
            out.title = displayView(r, 3, out.text);
            if (out.title.empty()) out.title = displayView(r, 2, out.text);
            out.date = microsecondsSince1601(r, 1, now);
            out.url = pageOf(r, 4, 2, pages);
            return true;
        }};
    return reader;
}

const KindReader& downloads() {
    static const KindReader reader{
        {{"downloads", "id"}, {"downloads", "target_path"}, {"downloads", "start_time"}},
        "from downloads order by 3 desc",
        "from downloads where id = ?1",
        true,
        true,
        false,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.text = displayText(r, 1);
            out.title = lastPathComponentView(out.text);
            out.date = microsecondsSince1601(r, 2, now);
            out.url = downloadURL(out.text);
            return true;
        }};
    return reader;
}

// Keyed by the page's id, which all its search terms share.
const KindReader& searches() {
    static const KindReader reader{
        {{"urls", "id"}, {"urls", "url"}, {"urls", "title"}, {"keyword_search_terms", "url_id"}},
        "from urls inner join keyword_search_terms on keyword_search_terms.url_id = urls.id",
        "from urls inner join keyword_search_terms on keyword_search_terms.url_id = urls.id "
        "where urls.id = ?1",
        false,
        false,  // shown at the time of the scan
        true,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.title = lastComponentOf(r, 2, out);
            out.date = now;
            out.url = pageURL(displayText(r, 1));
            return true;
        }};
    return reader;
}

// Keyed by the creation time, shown by the host.
const KindReader& cookies() {
    static const KindReader reader{
        {{"cookies", "host_key"}, {"cookies", "creation_utc"}},
        "from cookies order by 2 desc",
        "from cookies where creation_utc = ?1",
        true,
        true,
        false,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.title = lastComponentOf(r, 0, out);
            out.date = microsecondsSince1601(r, 1, now);
            out.url = platform::URL();
            return true;
        }};
    return reader;
}

// Never a saved password.
const KindReader& logins() {
    static const KindReader reader{
        {{"logins", "origin_url"},
         {"logins", "signon_realm"},
         {"logins", "username_value"},
         {"logins", "date_created"}},
        "from logins",
        nullptr,
        false,
        false,
        false,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.title = lastComponentOf(r, 1, out);
            out.date = microsecondsSince1601(r, 3, now);
            out.url = platform::URL();
            return true;
        }};
    return reader;
}

const KindReader& formValues() {
    static const KindReader reader{
        {{"autofill", "name"}, {"autofill", "value"}, {"autofill", "date_created"}},
        "from autofill",
        nullptr,
        false,
        false,
        false,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.title = lastComponentOf(r, 0, out);
            out.date = microsecondsSince1601(r, 2, now);
            out.url = platform::URL();
            return true;
        }};
    return reader;
}

}  // namespace chrome

namespace firefox {

// A visit is keyed by its own id: the joined page has an "id" too. A page's visits come
// together and share its address.
const KindReader& visits() {
    static const KindReader reader{
        {{"moz_historyvisits", "id"},
         {"moz_places", "url"},
         {"moz_historyvisits", "visit_date"},
         {"moz_historyvisits", "place_id"}},
        "from moz_places inner join moz_historyvisits on moz_historyvisits.place_id = "
        "moz_places.id order by moz_places.id, 3 desc",
        "from moz_places inner join moz_historyvisits on moz_historyvisits.place_id = "
        "moz_places.id where moz_historyvisits.id = ?1",
        true,
        true,
        true,
        [](const SqlColumns& r, platform::Date now, PageURLs* pages, Shown& out) {
            out.title = displayView(r, 1, out.text);
            out.date = microsecondsSince1970(r, 2, now);
            out.url = pageOf(r, 3, 1, pages);
            return true;
        }};
    return reader;
}

const KindReader& downloads() {
    static const KindReader reader{
        {{"moz_annos", "id"}, {"moz_annos", "content"}, {"moz_annos", "dateAdded"}},
        "from moz_annos",
        "from moz_annos where id = ?1",
        true,
        true,
        false,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.text = displayText(r, 1);
            if (out.text.find(kStateAnnotation) != std::string::npos) return false;
            out.title = lastPathComponentView(out.text);
            out.date = microsecondsSince1970(r, 2, now);
            out.url = downloadURL(out.text);
            return true;
        }};
    return reader;
}

// The keyword's id is the key: the joined page has an "id" too.
const KindReader& keywords() {
    static const KindReader reader{
        {{"moz_keywords", "id"},
         {"moz_keywords", "keyword"},
         {"moz_places", "url"},
         {"moz_places", "last_visit_date"},
         {"moz_keywords", "place_id"}},
        "from moz_places inner join moz_keywords on moz_keywords.place_id = moz_places.id",
        "from moz_places inner join moz_keywords on moz_keywords.place_id = moz_places.id "
        "where moz_keywords.id = ?1",
        true,
        false,  // the page's last visit moves on
        true,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.title = lastComponentOf(r, 1, out);
            out.date = microsecondsSince1970(r, 3, now);
            out.url = pageURL(displayText(r, 2));
            return true;
        }};
    return reader;
}

// Titled by baseDomain where the table has one; Firefox's own has not for years, and its rows
// are titled by their host then.
const KindReader& cookies() {
    static const KindReader reader{
        {{"moz_cookies", "id"},
         {"moz_cookies", "baseDomain"},
         {"moz_cookies", "creationTime"},
         {"moz_cookies", "host"}},
        "from moz_cookies",
        "from moz_cookies where id = ?1",
        true,
        true,
        false,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.title = lastComponentOf(r, r.isNull(1) ? 3 : 1, out);
            out.date = microsecondsSince1970(r, 2, now);
            out.url = platform::URL();
            return true;
        }};
    return reader;
}

const KindReader& formValues() {
    static const KindReader reader{
        {{"moz_formhistory", "id"},
         {"moz_formhistory", "fieldname"},
         {"moz_formhistory", "firstUsed"}},
        "from moz_formhistory",
        "from moz_formhistory where id = ?1",
        true,
        true,
        false,
        [](const SqlColumns& r, platform::Date now, PageURLs*, Shown& out) {
            out.title = lastComponentOf(r, 1, out);
            out.date = microsecondsSince1970(r, 2, now);
            out.url = platform::URL();
            return true;
        }};
    return reader;
}

}  // namespace firefox

}  // namespace tessaly::browser
