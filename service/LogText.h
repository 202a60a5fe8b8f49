#pragma once

#include <ZulUtil/Exception.h>

#include <string>
#include <string_view>

namespace Corvane {

// Texts for log and trace lines, which must stay one line each whatever
// a name or a failure contains (the logger joins what is left over, see
// Zul::oneLine). Stateless; any thread.

// `name` in double quotes, with '"' and '\' escaped by '\', a newline,
// carriage return and tab as \n, \r and \t, and every other control byte
// (and DEL) as \xHH; other bytes, UTF-8 included, as they are.
//     quoteName("a\"b\nc") == "\"a\\\"b\\nc\""
std::string quoteName(std::string_view name);

// The same escapes without the quotes, for values inside a trace line's
// own punctuation (QoS entries, a reliability value).
std::string escapeText(std::string_view text);

// The exception's text for people as one line (ZulUtil::Exception::message);
// its source location ("file:line: ") first only when `withLocation` is
// true, which the service asks for at trace level 3 and above: a user does
// not need the service's source paths.
std::string describeFailure(const ZulUtil::Exception& ex, bool withLocation);

// The trace level from which failures carry their source location.
inline constexpr int kLocationTraceLevel = 3;

}  // namespace Corvane
