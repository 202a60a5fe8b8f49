#pragma once

#include <Zul/Config.h>

#include <string>
#include <utility>
#include <vector>

namespace CorvaneAdmin {

// Where the TO argument of link and unlink points. Three spellings:
//   NAME                     the topic NAME of the manager in use;
//   NAME@MANAGER             the topic NAME of the topic manager whose proxy
//                            text is MANAGER, for instance
//                            "weather@Corvane/TopicManager @ tcp://10.0.0.2:10000";
//   NAME @ ENDPOINTS         a topic proxy: the topic's identity (its name)
//                            at the endpoints of its manager's adapter, for
//                            instance "weather @ tcp://10.0.0.2:10000".
// The text after the first '@' is a topic proxy's endpoint list when it
// starts with "tcp://" or "udp://", otherwise a manager's proxy text. A topic
// name that itself contains '@' is reached through the topic-proxy form
// with the '@' written as "\x40".
struct TopicReference {
    enum class Kind { Local, OfManager, Proxy };
    Kind kind = Kind::Local;
    std::string name;       // Local and OfManager
    std::string proxyText;  // OfManager: the manager's proxy; Proxy: the topic's
};

// Raises UsageError for an empty name or an empty text after '@'.
TopicReference parseTopicReference(const std::string& text);

// "0a ff 10", "0x0aff10", "0AFF10": pairs of hex digits, blanks allowed
// between the pairs and an optional "0x" prefix. Raises UsageError naming
// the position of the first bad character or an odd digit count.
Zul::ByteSeq parseHex(const std::string& text);

// "KEY=VALUE" (VALUE may be empty and may contain '='). Raises UsageError
// when there is no '=' or the key is empty.
std::pair<std::string, std::string> parseContextEntry(const std::string& text);

// Splits one line of the interactive prompt into words the way a shell
// does for the simple cases: blanks separate words, '...' is literal,
// "..." takes \" and \\ escapes, a backslash outside quotes escapes the
// next character. Raises UsageError for an unterminated quote.
std::vector<std::string> splitCommandLine(const std::string& line);

// The endpoint part of a proxy text ("tcp://127.0.0.1:10000" from
// "Corvane/TopicManager @ tcp://127.0.0.1:10000"), or the whole text when it
// has no '@'. For messages.
std::string endpointsOf(const std::string& proxyText);

}  // namespace CorvaneAdmin
