#pragma once

#include <Zul/Current.h>
#include <Zul/Logger.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/RateLimiter.h>
#include <ZulUtil/Shared.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane {

// Who may do what, from a rules file (docs/security.md): each line
//
//     allow ACTIONS on PATTERN to WHO
//
// ACTIONS: admin, publish, subscribe or all, several joined by commas;
// PATTERN: a topic name where `*` stands for any run of characters and `?`
// for one; WHO: `anyone`, `loopback` (a client connected from 127.0.0.0/8 or
// ::1) or `subject "TEXT"` (a client whose verified TLS certificate has that
// subject, RFC 2253 form, with the same wildcards). Blank lines and lines
// starting with `#` are skipped. Everything no rule allows is denied.
// Calls from inside the service's process are always allowed: collocated
// ones, and those that reach it over a connection of its own communicator
// (a link between two topics of this instance).
//
// The rules are immutable once loaded: any thread may call it.
class AccessControl : public ZulUtil::Shared {
public:
    enum Action : unsigned { Admin = 1, Publish = 2, Subscribe = 4, Any = 7 };

    // Raises std::runtime_error "FILE:LINE: message" for a line that does
    // not parse, and "FILE: message" naming `property` (the setting that
    // gave the file) for a file that cannot be read. Denied oneway and
    // batched requests, which have no reply to carry the denial, are
    // logged to `logger` (at most one warning a second).
    static ZulUtil::Handle<AccessControl> load(const std::string& file, const Zul::LoggerPtr& logger = nullptr,
                                               const std::string& property = "the access rules' property");

    // Raises the denial (a Zul::UnknownLocalException whose text starts
    // with "Corvane::AccessDenied: ") unless `current`'s client may do
    // `action` (for Any: something) on `topic`.
    void check(Action action, const std::string& topic, const Zul::Current& current) const;
    bool allows(Action action, const std::string& topic, const Zul::Current& current) const;

    // True for an endpoint text ("tcp://HOST:PORT...") whose host is a
    // loopback address (127.0.0.0/8, ::1) or "localhost".
    static bool isLoopbackEndpoint(const std::string& endpoint);

    // True for a pattern that matches `text` (`*` any run, `?` one character).
    static bool matches(const std::string& pattern, const std::string& text);

    std::size_t ruleCount() const noexcept { return rules_.size(); }

private:
    enum class Who { Anyone, Loopback, Subject };
    struct Rule {
        unsigned actions = 0;
        std::string pattern;
        Who who = Who::Anyone;
        std::string subject;
    };

    AccessControl(std::string file, Zul::LoggerPtr logger) : file_(std::move(file)), logger_(std::move(logger)) {}
    void warnDenied(const std::string& text) const;

    std::string file_;
    std::vector<Rule> rules_;
    const Zul::LoggerPtr logger_;
    mutable std::mutex warnMutex_;  // guards the one below
    mutable ZulUtil::RateLimiter denialWarnings_{std::chrono::seconds(1)};
};
using AccessControlPtr = ZulUtil::Handle<AccessControl>;

}  // namespace Corvane
