/*
 * Gives the exception classes their text, copying and rethrowing. print() is the virtual source of
 * the text: toString() captures it whole, message() reduces it to one line without the source
 * location, and what() caches that line. Each concrete class overrides zul_name(), clone() and
 * raise(), so code holding only an Exception reference still gets the real type's name, copy and
 * throw. The helpers at either end serve null handles, which throw, and failed assertions, which
 * end the process.
 */
#include <ZulUtil/Exception.h>
#include <ZulUtil/Handle.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

namespace ZulUtil {

Exception::Exception() : file_(""), line_(0) {}

// Only the pointer is kept, so `file` must outlive the exception and its copies, as a __FILE__
// literal does. Null becomes an empty string, which print() treats as no location.
Exception::Exception(const char* file, int line) : file_(file ? file : ""), line_(line) {}

std::string Exception::zul_name() const { return "ZulUtil::Exception"; }

void Exception::print(std::ostream& out) const {
    if (file_ && *file_) {
        out << file_ << ':' << line_ << ": ";
    }
    out << zul_name();
    if (!context_.empty()) out << ": " << context_;
}

void Exception::setContext(std::string context) {
    context_ = std::move(context);
    // Drops the cached text, so the next what() includes the new context; pointers from earlier
    // what() calls must not be used after this.
    whatText_.clear();
}

std::unique_ptr<Exception> Exception::clone() const { return std::make_unique<Exception>(*this); }

// `throw *this` copies by static type, so a subclass that doesn't override this would be thrown
// sliced to its base.
void Exception::raise() const { throw *this; }

const char* Exception::what() const noexcept {
    try {
        if (whatText_.empty()) whatText_ = message();
        return whatText_.c_str();
    } catch (...) {
        // Building the text may throw, for instance when memory runs out; a literal needs no
        // allocation and keeps the noexcept promise.
        return "ZulUtil::Exception";
    }
}

std::string Exception::toString() const {
    std::ostringstream out;
    print(out);
    return out.str();
}

std::string Exception::message() const {
    std::string text = toString();
    if (file_ && *file_) {
        const std::string location = std::string(file_) + ':' + std::to_string(line_) + ": ";
        if (text.rfind(location, 0) == 0) text.erase(0, location.size());
    }
    // print() writes the kind, then each detail on a line of its own.
    std::istringstream lines(text);
    std::string result;
    std::getline(lines, result);
    const char* separator = ": ";
    for (std::string line; std::getline(lines, line);) {
        // For example, the lines "Kind", "reason: x", "error: y" become "Kind: x; y".
        for (const char* label : {"reason: ", "unknown: ", "str: ", "error: "}) {
            if (line.rfind(label, 0) == 0) line.erase(0, std::strlen(label));
        }
        if (line.empty()) continue;
        result += separator;
        result += line;
        separator = "; ";
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const Exception& ex) {
    ex.print(out);
    return out;
}

void throwNullHandleException(const char* file, int line) { throw NullHandleException(file, line); }

std::string NullHandleException::zul_name() const { return "ZulUtil::NullHandleException"; }
std::unique_ptr<Exception> NullHandleException::clone() const { return std::make_unique<NullHandleException>(*this); }
void NullHandleException::raise() const { throw *this; }

IllegalArgumentException::IllegalArgumentException(const char* file, int line, std::string r)
    : Exception(file, line), reason(std::move(r)) {}
std::string IllegalArgumentException::zul_name() const { return "ZulUtil::IllegalArgumentException"; }
void IllegalArgumentException::print(std::ostream& out) const {
    // The base part calls the virtual zul_name(), so it already prints this class's name.
    Exception::print(out);
    out << ": " << reason;
}
std::unique_ptr<Exception> IllegalArgumentException::clone() const {
    return std::make_unique<IllegalArgumentException>(*this);
}
void IllegalArgumentException::raise() const { throw *this; }

std::string ThreadLockedException::zul_name() const { return "ZulUtil::ThreadLockedException"; }
std::unique_ptr<Exception> ThreadLockedException::clone() const {
    return std::make_unique<ThreadLockedException>(*this);
}
void ThreadLockedException::raise() const { throw *this; }

std::string ThreadStartedException::zul_name() const { return "ZulUtil::ThreadStartedException"; }
std::unique_ptr<Exception> ThreadStartedException::clone() const {
    return std::make_unique<ThreadStartedException>(*this);
}
void ThreadStartedException::raise() const { throw *this; }

void assertionFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ZulUtil
