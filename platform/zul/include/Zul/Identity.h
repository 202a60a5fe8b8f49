#pragma once

#include <Zul/ZulExport.h>

#include <compare>
#include <iosfwd>
#include <string>

namespace Zul {

// The identity of an object: a name within a category. Ordered by category,
// then name.
struct ZUL_API Identity {
    std::string name;
    std::string category;

    bool operator==(const Identity&) const = default;
    std::strong_ordering operator<=>(const Identity& o) const {
        if (auto c = category <=> o.category; c != 0) return c;
        return name <=> o.name;
    }
};

// Parses "category/name" or "name". A '/' or '\' inside a part is written
// escaped as "\/" or "\\"; bytes outside printable ASCII are written as
// "\xHH". Every identity, empty parts included, round-trips. Raises
// IdentityParseException for malformed text (an unescaped second '/', a bad
// or truncated escape).
ZUL_API Identity stringToIdentity(const std::string& text);

// The text form that stringToIdentity reads back to the same identity.
ZUL_API std::string identityToString(const Identity& id);

ZUL_API std::ostream& operator<<(std::ostream& out, const Identity& id);

}  // namespace Zul
