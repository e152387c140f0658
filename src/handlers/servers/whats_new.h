#pragma once
// The release notes of the recent versions, compiled into the program.

#include <boost/json/fwd.hpp>
#include <string_view>

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// {"items": [...]}, newest first; each entry has version, date, optional
// security, and "de"/"en" objects with title and desc.
std::string_view ReleaseNotesJSON();

// text parsed as it stands; {"items": []} when it is not JSON.
boost::json::value ParseReleaseNotes(std::string_view text);

// GET /api/v1/admin/system/whats-new: the parsed document as data.
void GetWhatsNew(http::Context& c);

}  // namespace zorvik::handlers
