/*
 * Turns a rules file into a list of rules and answers whether a client may act on a topic. load()
 * splits each line into words, checks their shape and appends a rule; one bad line fails the whole
 * load. check() asks allows(), which walks the rules until one grants the action; when none does
 * and the call is not the process's own, check() builds the denial text, has it logged if the
 * request id is 0, and raises it. Rules only grant, so their order changes no answer.
 */
#include "AccessControl.h"

#include <Zul/LocalException.h>
#include <Zul/ObjectAdapter.h>
#include <ZulUtil/StringUtil.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Corvane {

namespace {

// The message in load() spells this number out, so the two must change together.
constexpr std::size_t kLineMax = 4096;

// The words of a rule line; a double-quoted word may hold blanks (`\"` and
// `\\` inside it stand for `"` and `\`). Raises std::invalid_argument.
std::vector<std::string> words(const std::string& line, std::vector<bool>& quoted) {
    // `quoted` gets one flag per word, in step with the result, so the caller must pass it empty;
    // load() reads a word and its flag by the same index.
    std::vector<std::string> result;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // `#` starts a comment only where a word would start: `a#b` stays one word, while `a #b`
        // yields just `a`.
        if (i >= line.size() || line[i] == '#') break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash before any other character stays in the word as it is: `"a\b"` gives
                // `a\b`.
                if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
                word += c;
            }
            if (!closed) throw std::invalid_argument("missing closing `\"'");
            quoted.push_back(true);
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
            quoted.push_back(false);
        }
        result.push_back(std::move(word));
    }
    return result;
}

unsigned parseActions(const std::string& text) {
    unsigned actions = 0;
    std::istringstream in(text);
    std::string a;
    while (std::getline(in, a, ',')) {
        if (a == "admin") {
            actions |= AccessControl::Admin;
        } else if (a == "publish") {
            actions |= AccessControl::Publish;
        } else if (a == "subscribe") {
            actions |= AccessControl::Subscribe;
        } else if (a == "all") {
            actions |= AccessControl::Any;
        } else {
            throw std::invalid_argument("unknown action `" + a + "'; use admin, publish, subscribe or all");
        }
    }
    // getline() yields no empty last item, so `publish,` would pass the loop and needs its own
    // test. Empty text leaves `actions` at 0, which ends the condition before back() is called on
    // an empty string.
    if (actions == 0 || text.back() == ',') throw std::invalid_argument("missing action after `,'");
    return actions;
}

bool isLoopback(const std::string& address) {
    // rfind() with position 0 tests only the start of the text. The IPv6 forms are expected in
    // brackets; the last one is an IPv4 loopback address mapped into IPv6.
    return address.rfind("127.", 0) == 0 || address.rfind("[::1]:", 0) == 0 || address.rfind("[::ffff:127.", 0) == 0;
}

const char* actionName(AccessControl::Action action) {
    switch (action) {
        case AccessControl::Admin:
            return "administer";
        case AccessControl::Publish:
            return "publish on";
        case AccessControl::Subscribe:
            return "subscribe to";
        default:
            return "use";
    }
}

}  // namespace

AccessControlPtr AccessControl::load(const std::string& file, const Zul::LoggerPtr& logger,
                                     const std::string& property) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(file + ": cannot read the access rules; check " + property + " and the file");
    AccessControlPtr acl = new AccessControl(file, logger);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        try {
            if (line.size() > kLineMax) throw std::invalid_argument("line longer than 4096 characters");
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<bool> quoted;
            const std::vector<std::string> w = words(line, quoted);
            if (w.empty()) continue;
            if (w[0] != "allow" || quoted[0]) {
                throw std::invalid_argument("expected `allow ACTIONS on PATTERN to WHO', found `" + w[0] + "'");
            }
            // The size is tested first, which keeps w[2] to w[5] in range here and below.
            if (w.size() < 6 || w[2] != "on" || w[4] != "to") {
                throw std::invalid_argument("expected `allow ACTIONS on PATTERN to WHO'");
            }
            Rule rule;
            rule.actions = parseActions(w[1]);
            rule.pattern = w[3];
            if (rule.pattern.empty()) throw std::invalid_argument("empty topic pattern");
            if (w[5] == "anyone" && w.size() == 6) {
                rule.who = Who::Anyone;
            } else if (w[5] == "loopback" && w.size() == 6) {
                rule.who = Who::Loopback;
            } else if (w[5] == "subject" && w.size() == 7 && quoted[6]) {
                rule.who = Who::Subject;
                rule.subject = w[6];
                if (rule.subject.empty()) throw std::invalid_argument("empty subject");
            } else if (w[5] == "subject") {
                // Reached for an unquoted subject, a missing one or extra words after it; the
                // branch above tests the count before it reads quoted[6].
                throw std::invalid_argument("expected `subject \"TEXT\"' with the subject in double quotes");
            } else {
                throw std::invalid_argument("expected `anyone', `loopback' or `subject \"TEXT\"' after `to', found `" +
                                            w[5] + "'" + (w.size() > 6 ? " and more" : ""));
            }
            acl->rules_.push_back(std::move(rule));
        } catch (const std::invalid_argument& ex) {
            throw std::runtime_error(file + ":" + std::to_string(number) + ": " + ex.what());
        }
    }
    // A read error ends the loop just as the end of the file does; without this test a partly read
    // file would pass for a complete, shorter set of rules.
    if (in.bad()) throw std::runtime_error(file + ": cannot read the access rules");
    return acl;
}

bool AccessControl::isLoopbackEndpoint(const std::string& endpoint) {
    const auto scheme = endpoint.find("://");
    std::string host = endpoint.substr(scheme == std::string::npos ? 0 : scheme + 3);
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        // `[::1]:4061` has its `]` at 4, so substr(1, 3) gives `::1`. With no closing bracket the
        // host is empty and the answer is false.
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.rfind(':'));
    }
    return host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost";
}

bool AccessControl::matches(const std::string& pattern, const std::string& text) {
    // Iterative wildcard match, backtracking only to the last `*`.
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    // Pattern `a*b` on `acab`: `a` matches, then `*` sets star = 1 and mark = 1. `c` is not `b`,
    // so mark moves to 2, and `a` fails likewise, moving it to 3, where `b` matches and both texts
    // end.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool AccessControl::allows(Action action, const std::string& topic, const Zul::Current& current) const {
    if (!current.con) return true;  // collocated: the service's own process
    std::string subject;
    std::string address;
    bool haveIdentity = false;
    for (const Rule& rule : rules_) {
        // For Any the mask is 7, so a rule that grants even one action is enough.
        if ((rule.actions & action) == 0 || !matches(rule.pattern, topic)) continue;
        if (rule.who == Who::Anyone) return true;
        if (!haveIdentity) {
            // Asked of the connection only once a rule depends on it, then kept for the remaining
            // rules.
            subject = current.con->peerSubject();
            address = current.con->remoteAddress();
            haveIdentity = true;
        }
        // A client without a certificate has an empty subject, which must not match even `subject
        // "*"`.
        if (rule.who == Who::Loopback ? isLoopback(address) : !subject.empty() && matches(rule.subject, subject)) {
            return true;
        }
    }
    // The service calling itself over the network (a link between two of
    // its own topics): asked last, since it looks through the
    // communicator's connections.
    return current.con->fromThisProcess();
}

void AccessControl::check(Action action, const std::string& topic, const Zul::Current& current) const {
    // allows() accepts a null connection, so past this line current.con can be dereferenced.
    if (allows(action, topic, current)) return;
    const std::string subject = current.con->peerSubject();
    const std::string who =
        subject.empty() ? "the client at " + current.con->remoteAddress() + " (no certificate)" : "\"" + subject + "\"";
    const std::string address = current.con->remoteAddress();
    const std::string text =
        "Corvane::AccessDenied: " + (address.empty() && subject.empty() ? std::string("a datagram client") : who) +
        " may not " + actionName(action) + " topic `" + topic + "'; no rule of " + file_ + " allows it";
    // Request id 0 means no reply is sent, so the exception below cannot tell the client; the log
    // is where the denial shows.
    if (current.requestId == 0) warnDenied(text);
    throw Zul::UnknownLocalException(__FILE__, __LINE__, text);
}

void AccessControl::warnDenied(const std::string& text) const {
    if (!logger_) return;
    std::uint64_t leftOut = 0;
    {
        // Held for the limiter alone and released before logging, so a slow logger does not hold
        // up other denials at this lock.
        std::lock_guard lock(warnMutex_);
        if (!denialWarnings_.allow()) return;
        leftOut = denialWarnings_.heldBack();
    }
    Zul::Warning out(logger_);
    out << "a oneway request was dropped: " << text;
    if (leftOut > 0) out << " (" << leftOut << " similar denials left out)";
}

}  // namespace Corvane
