#pragma once
// How each kind of the Safari, Chrome and Firefox databases is read: the columns, the statement the scan
// lists its rows with, the one a clean finds a row's key with now, and what a row shows. The
// scans make their rows with these and the cleans compare with them, so that a row is removed
// only while the store still holds what the user saw.

#include "Tessaly/Scan/Privacy/BrowserTraces.h"

namespace tessaly::browser {

namespace safari {
const KindReader& visits();  // a visit by its id, with its time and its page's address
}  // namespace safari

namespace chrome {
const KindReader& visits();
const KindReader& downloads();
const KindReader& searches();
const KindReader& cookies();
const KindReader& logins();      // listed only: its key is the row's content
const KindReader& formValues();  // listed only: its key is the row's content
}  // namespace chrome

namespace firefox {
const KindReader& visits();
const KindReader& downloads();
const KindReader& keywords();
const KindReader& cookies();
const KindReader& formValues();
}  // namespace firefox

}  // namespace tessaly::browser
