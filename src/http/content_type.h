#pragma once

#include <string_view>

namespace quenby {

// Whether a content-type field value names JSON: type "application" and
// subtype "json", compared without regard to letter case. A structured-syntax
// suffix (the last "+" of the subtype and what follows) and all parameters are
// ignored, so "application/json+x; charset=latin1" is JSON and
// "application/ld+json" is not.
//
// The value may hold only visible ASCII and horizontal tabs. Spaces and tabs
// around the whole value are not part of it and are dropped. Inside, the
// grammar is that of the common media-type parsers: type and subtype are
// tokens; parameters follow a ";" with no whitespace before it, each one
// name "=" value, separated by ";", spaces allowed before a name. A value is
// a token (empty only as the very last thing) or a quoted string without
// backslash escapes, not empty, which spaces may follow. A trailing ";" is
// accepted; a name without "=" and any tab inside are not.
bool is_json_content_type(std::string_view value);

}  // namespace quenby
