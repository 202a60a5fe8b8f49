#pragma once

#include <Zul/Config.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>
#include <ZulUtil/Shared.h>

#include <string>

namespace Zul {

class Logger;
using LoggerPtr = ZulUtil::Handle<Logger>;

// The configuration of a communicator: string keys to string values, from
// a configuration file, from the command line and from code. Safe to use
// from several threads.
//
// A configuration file holds "key = value" lines. '#' starts a comment
// (write "\#" for a literal '#'); leading and trailing blanks of keys and
// values are dropped (escape a blank with '\' to keep it); "\\" is a
// backslash. A line without '=' is an error naming the file and line.
class ZUL_API Properties : public ZulUtil::Shared {
public:
    Properties() = default;
    Properties(const Properties& other);

    // The value, or "" when unset.
    std::string getProperty(const std::string& key) const;
    std::string getProperty(const std::string& key, const std::string& def) const;

    // The value as an integer; 0 when unset.
    int getIntProperty(const std::string& key) const;
    // The value as an integer; `def` when unset. A value that is not a
    // decimal integer within the 32-bit range also yields `def` (0 for
    // getIntProperty), with a warning through the logger set by
    // setLogger, if any.
    int getIntProperty(const std::string& key, int def) const;

    // Every property whose key starts with `prefix` ("" gives all).
    PropertyDict propertiesWithPrefix(const std::string& prefix) const;

    // Sets a property; an empty value removes it.
    void setProperty(const std::string& key, const std::string& value);

    // Loads a configuration file; raises InitializationException when it
    // cannot be read or has a malformed line.
    void load(const std::string& file);

    // Takes the "--Key=Value" arguments whose key starts with `prefix` + "."
    // out of `args`, sets them, and returns the rest. "--Key" alone sets
    // "1". An empty prefix takes every "--Key=Value" argument.
    StringSeq parseCommandLineOptions(const std::string& prefix, const StringSeq& args);

    // The warning sink for values that are not numbers.
    void setLogger(const LoggerPtr& logger);

    ZulUtil::Handle<Properties> clone() const;

private:
    mutable ZulUtil::Mutex mutex_;
    PropertyDict properties_;
    LoggerPtr logger_;
};
using PropertiesPtr = ZulUtil::Handle<Properties>;

// New properties. With arguments: the file named by "--Zul.Config=FILE"
// among them, else by the environment variable ZUL_CONFIG, is loaded first;
// then every "--Key=Value" argument overrides it and is taken out of `args`.
ZUL_API PropertiesPtr createProperties();
ZUL_API PropertiesPtr createProperties(StringSeq& args);
ZUL_API PropertiesPtr createProperties(int& argc, char* argv[]);

}  // namespace Zul
