/*
 * Turns the lines of a topology file into a Topology value, or stops at the first mistake with an
 * error that names the file and the line. load() opens the file and hands the stream to parse(),
 * which feeds a Parser line by line and then calls finish() once. The statement handlers check
 * form and duplicates and record the line of each instance and topic; finish() checks references
 * against those records, so it has to come after the last line. Managers may be given as an
 * address or a proxy text, and managerProxyFromAddress() brings both to proxy text.
 */
#include "Topology.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace CorvaneAdmin {
namespace {

constexpr int kDefaultManagerPort = 10000;

// '\r' counts as blank because std::getline() removes only the '\n'; in a file with CRLF line ends
// the '\r' could otherwise stay at the end of a manager's text.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line without its comment: '#' at the start of the line or after a
// blank starts one (a '#' inside a word, as in a proxy's facet, does not).
std::string withoutComment(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // "topic a x # note" becomes "topic a x ", while "link a/x#1 b/y" stays whole. The blank
        // left at the end does no harm, as words() and restAfterWords() both drop it.
        if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) return line.substr(0, i);
    }
    return line;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The text after the first `count` words, trimmed.
std::string restAfterWords(const std::string& text, int count) {
    std::size_t i = 0;
    for (int n = 0; n < count; ++n) {
        while (i < text.size() && isBlank(text[i])) ++i;
        while (i < text.size() && !isBlank(text[i])) ++i;
    }
    while (i < text.size() && isBlank(text[i])) ++i;
    // The test against i stops the trimming when nothing is left after the words; the result is
    // then an empty string.
    std::size_t end = text.size();
    while (end > i && isBlank(text[end - 1])) --end;
    return text.substr(i, end - i);
}

// '/' is not in the set, which lets reference() cut INSTANCE/TOPIC at the first slash without
// doubt about where the instance name ends.
bool isInstanceName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string topicText(const Topology::Topic& t) { return t.instance + "/" + t.name; }

// strtol() alone is too lenient, since it skips leading white space and takes a sign; the
// digits-only test turns away "+80". An empty text, as left by "host:", is refused too. `address`
// is the whole text the user wrote and serves only the message.
int parsePort(const std::string& text, const std::string& address) {
    char* end = nullptr;
    // strtol() reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would make a good port look bad.
    errno = 0;
    long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError("bad port in " + quoted(address) + ": give a number from 1 to 65535");
    }
    return static_cast<int>(port);
}

// Collects the statements, then checks their references, so that the order
// of the lines does not matter.
class Parser {
public:
    explicit Parser(std::string fileName) : fileName_(std::move(fileName)) {}

    void line(const std::string& raw, int number) {
        const std::string text = withoutComment(raw);
        const std::vector<std::string> w = words(text);
        // Empty lines and lines with only a comment end here, so the code below can rely on w[0].
        if (w.empty()) return;
        if (w[0] == "instance") {
            // This handler gets the text as well as the words, because a manager proxy can contain
            // blanks that must survive.
            instance(text, w, number);
        } else if (w[0] == "topic") {
            topic(w, number);
        } else if (w[0] == "link") {
            link(w, number);
        } else {
            fail(number, "unknown statement " + quoted(w[0]) + ": expected instance, topic or link");
        }
    }

    // Call this once, after the last line(): it moves the result out of the parser. The first
    // failure ends the check, so one run reports one mistake.
    Topology finish() {
        for (const auto& topic : topology_.topics) {
            if (instanceLines_.count(topic.instance) == 0) {
                fail(topic.line, "unknown instance " + quoted(topic.instance) + ": add a line \"instance " +
                                     topic.instance + " HOST[:PORT]\"");
            }
        }
        std::map<std::string, int> downstreamNames;  // "up-topic\0down-name" -> line
        for (const auto& link : topology_.links) {
            for (const auto* end : {&link.from, &link.to}) {
                // The instance is checked before the topic, so that a misspelt instance name is
                // reported as such and not as a missing topic line.
                if (instanceLines_.count(end->instance) == 0) {
                    fail(link.line, "unknown instance " + quoted(end->instance) + ": add a line \"instance " +
                                        end->instance + " HOST[:PORT]\"");
                }
                if (topicLines_.count(topicText(*end)) == 0) {
                    fail(link.line, "topic " + topicText(*end) + " is not listed: add a line \"topic " + end->instance +
                                        " " + end->name + "\"");
                }
            }
            if (topicText(link.from) == topicText(link.to)) {
                fail(link.line, "link " + topicText(link.from) + " links the topic to itself");
            }
            // A topic keys its links by the downstream topic's name.
            auto key = topicText(link.from) + '\0' + link.to.name;
            // The links a/x -> b/t and a/x -> c/t both give the key "a/x", NUL, "t", so the second
            // is refused although the targets differ. The NUL keeps the two parts apart, since a
            // topic name may itself contain '/'.
            auto [p, added] = downstreamNames.emplace(key, link.line);
            if (!added) {
                fail(link.line, topicText(link.from) + " already links to a topic named " + quoted(link.to.name) +
                                    " (line " + std::to_string(p->second) +
                                    "): a topic has one link per downstream topic name");
            }
        }
        return std::move(topology_);
    }

private:
    // Callers go straight on to code that relies on the failed check having held, so this must
    // throw and not return.
    [[noreturn]] void fail(int line, const std::string& message) const {
        throw TopologyError(fileName_ + ":" + std::to_string(line) + ": " + message);
    }

    void instance(const std::string& text, const std::vector<std::string>& w, int number) {
        if (w.size() < 3) {
            fail(number,
                 "an instance needs a name and a manager: "
                 "instance NAME HOST[:PORT] (or a topic manager proxy)");
        }
        if (!isInstanceName(w[1])) {
            fail(number, "bad instance name " + quoted(w[1]) + ": use letters, digits, '.', '_' and '-'");
        }
        // emplace() leaves an existing entry alone, so on a repeated name p->second is still the
        // line of the first definition.
        auto [p, added] = instanceLines_.emplace(w[1], number);
        if (!added) {
            fail(number,
                 "instance " + quoted(w[1]) + " is defined again (first on line " + std::to_string(p->second) + ")");
        }
        Topology::Instance instance;
        instance.name = w[1];
        instance.line = number;
        // managerProxyFromAddress() knows nothing of files, so its UsageError carries no position;
        // it is raised again through fail() to add the file and line.
        try {
            instance.manager = managerProxyFromAddress(restAfterWords(text, 2));
        } catch (const UsageError& ex) {
            fail(number, ex.what());
        }
        topology_.instances.push_back(instance);
    }

    void topic(const std::vector<std::string>& w, int number) {
        if (w.size() < 3) {
            fail(number,
                 "a topic line needs an instance and at least one topic name: "
                 "topic INSTANCE TOPIC...");
        }
        // "topic a x y" gives the two topics a/x and a/y with the same line number. The instance
        // is not looked up here, because its own line may come later.
        for (std::size_t i = 2; i < w.size(); ++i) {
            Topology::Topic topic{w[1], w[i], number};
            auto [p, added] = topicLines_.emplace(topicText(topic), number);
            if (!added) {
                fail(number, "topic " + topicText(topic) + " is listed again (first on line " +
                                 std::to_string(p->second) + ")");
            }
            topology_.topics.push_back(topic);
        }
    }

    Topology::Topic reference(const std::string& text, int number) const {
        // Only the first slash separates: "a/b/c" is the topic "b/c" of instance "a". Neither half
        // may be empty, which refuses "/x" and "a/".
        auto slash = text.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) {
            fail(number, "bad topic " + quoted(text) + ": write INSTANCE/TOPIC");
        }
        return Topology::Topic{text.substr(0, slash), text.substr(slash + 1), number};
    }

    void link(const std::vector<std::string>& w, int number) {
        if (w.size() < 3 || w.size() > 4) {
            fail(number, "a link line is: link INSTANCE/TOPIC INSTANCE/TOPIC [COST]");
        }
        Topology::Link link;
        link.from = reference(w[1], number);
        link.to = reference(w[2], number);
        link.line = number;
        // Without a fourth word the cost keeps its default of 0.
        if (w.size() == 4) {
            const std::string& cost = w[3];
            char* end = nullptr;
            errno = 0;
            // The wider type lets 2147483648 be read as it is and then refused by the range test,
            // where a direct cast would change its value. errno catches numbers too big even for
            // long long. Unlike a port, a cost may have a sign.
            long long value = std::strtoll(cost.c_str(), &end, 10);
            if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX ||
                cost.find_first_not_of("+-0123456789") != std::string::npos) {
                fail(number, "bad cost " + quoted(cost) + ": give a whole number from -2147483648 to 2147483647");
            }
            link.cost = static_cast<std::int32_t>(value);
        }
        topology_.links.push_back(link);
    }

    const std::string fileName_;
    Topology topology_;
    // Both maps find duplicates while lines are read and resolve references in finish().
    std::map<std::string, int> instanceLines_;  // name -> line
    std::map<std::string, int> topicLines_;     // "instance/topic" -> line
};

}  // namespace

std::string managerProxyFromAddress(const std::string& text) {
    if (text.find('@') != std::string::npos) return text;
    if (text.empty() || text.find_first_of(" \t,") != std::string::npos) {
        throw UsageError("bad manager " + quoted(text) +
                         ": give HOST[:PORT] or a topic manager proxy (NAME/TopicManager @ ...)");
    }
    std::string host = text;
    int port = kDefaultManagerPort;
    // Brackets are handled first because an IPv6 address has colons of its own. In "[::1]:4000"
    // `close` is 4, the host is "[::1]" with its brackets, and the port text starts at index 6.
    // "[::1]" alone keeps the default port, and "[]" is refused because `close` is 1.
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close == 1) {
            throw UsageError("bad address " + quoted(text) + ": write an IPv6 address as [ADDRESS]:PORT");
        }
        host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                throw UsageError("bad address " + quoted(text) + ": write [ADDRESS]:PORT");
            }
            port = parsePort(text.substr(close + 2), text);
        }
    } else if (auto colon = text.find(':'); colon != std::string::npos) {
        // The cut is at the first colon, so an IPv6 address without brackets is refused: "::1" has
        // no host, and "fe80::1" leaves ":1" as the port.
        host = text.substr(0, colon);
        if (host.empty()) throw UsageError("bad address " + quoted(text) + ": no host before ':'");
        port = parsePort(text.substr(colon + 1), text);
    }
    return "Corvane/TopicManager @ tcp://" + host + ":" + std::to_string(port);
}

// The result refers to an element of `instances`, so it must not be used after that vector has
// changed.
const Topology::Instance& Topology::instance(const std::string& name) const {
    for (const auto& i : instances) {
        if (i.name == name) return i;
    }
    throw AdminError("unknown instance " + quoted(name));
}

Topology Topology::parse(std::istream& in, const std::string& fileName) {
    Parser parser(fileName);
    int number = 0;
    // Lines are numbered from 1, and blank and comment lines count too, which keeps the numbers in
    // messages in step with the file.
    for (std::string line; std::getline(in, line);) parser.line(line, ++number);
    return parser.finish();
}

Topology Topology::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw TopologyError(path + ": cannot read the topology file");
    return parse(in, path);
}

}  // namespace CorvaneAdmin
