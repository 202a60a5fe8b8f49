#pragma once

#include <ZulUtil/ZulUtilExport.h>

#include <exception>
#include <iosfwd>
#include <memory>
#include <string>

namespace ZulUtil {

// Base of every exception of the platform layer. It knows where it was
// raised, names its own kind, prints itself, and can be copied and raised
// again without losing its dynamic type (so a failure kept by one thread can
// be re-raised, whole, on another).
class ZULUTIL_API Exception : public std::exception {
public:
    Exception();
    Exception(const char* file, int line);
    ~Exception() override = default;

    // The scoped name of the kind (not `name`, which user exceptions keep as a
    // data member), for instance "ZulUtil::NullHandleException".
    virtual std::string zul_name() const;

    // Writes "file:line: name", then ": context" when there is one, and the
    // details of the kind, if any, one per line.
    virtual void print(std::ostream& out) const;

    // A copy of the same dynamic type.
    virtual std::unique_ptr<Exception> clone() const;

    // Throws *this as its dynamic type.
    [[noreturn]] virtual void raise() const;

    // message(): one line for people, without the source location.
    const char* what() const noexcept override;

    const char* file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

    // What the program was doing when it failed, in words, for instance
    // "connecting to tcp -h 127.0.0.1 -p 1"; empty when the raising site has
    // nothing to add. Set by the layer that knows it (the connection names
    // its endpoints) before the exception travels on.
    const std::string& context() const noexcept { return context_; }
    void setContext(std::string context);

    // Text of print(), with the source location: for traces at the levels
    // that ask for it (3 and up) and for debugging.
    std::string toString() const;
    // The text of print() for people: one line, without the source
    // location, the kind followed by its context and details, for instance
    // "Zul::ConnectionRefusedException: connecting to tcp -h 127.0.0.1 -p 1:
    // Connection refused (errno 111)". A "reason", "unknown", "str" or
    // "error" detail is given without its label.
    std::string message() const;

private:
    const char* file_;
    int line_;
    std::string context_;
    mutable std::string whatText_;
};

ZULUTIL_API std::ostream& operator<<(std::ostream& out, const Exception& ex);

// Using a null handle.
class ZULUTIL_API NullHandleException : public Exception {
public:
    using Exception::Exception;
    std::string zul_name() const override;
    std::unique_ptr<Exception> clone() const override;
    [[noreturn]] void raise() const override;
};

// An argument outside what the call accepts; carries the reason.
class ZULUTIL_API IllegalArgumentException : public Exception {
public:
    IllegalArgumentException(const char* file, int line, std::string reason);
    std::string zul_name() const override;
    void print(std::ostream& out) const override;
    std::unique_ptr<Exception> clone() const override;
    [[noreturn]] void raise() const override;

    std::string reason;
};

// A thread tried to lock a non-recursive mutex it already holds, or to
// join itself.
class ZULUTIL_API ThreadLockedException : public Exception {
public:
    using Exception::Exception;
    std::string zul_name() const override;
    std::unique_ptr<Exception> clone() const override;
    [[noreturn]] void raise() const override;
};

// A thread object was started twice.
class ZULUTIL_API ThreadStartedException : public Exception {
public:
    using Exception::Exception;
    std::string zul_name() const override;
    std::unique_ptr<Exception> clone() const override;
    [[noreturn]] void raise() const override;
};

// Reports a broken internal invariant (ZUL_ASSERT) on standard error and
// aborts.
[[noreturn]] ZULUTIL_API void assertionFailed(const char* condition, const char* file, int line);

}  // namespace ZulUtil

// Checks an internal invariant in every build type. The condition's text is
// reported as written, for instance "p->second.count > 0". A failure prints
// the condition and aborts: a broken invariant is a bug to fix, not an error
// a caller could handle.
#define ZUL_ASSERT(cond) ((cond) ? static_cast<void>(0) : ::ZulUtil::assertionFailed(#cond, __FILE__, __LINE__))
