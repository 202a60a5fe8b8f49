/*
 * Keeps string properties in a map guarded by a mutex, and fills it from single calls,
 * configuration files and command-line options. File lines are split by parseLine and collected
 * first; both they and the options end in setProperty, where an empty value removes the key. The
 * creating functions load the file before they apply the arguments, so an argument overrides the
 * file. Arguments that are not taken as options are handed back in their order.
 */
#include <Zul/LocalException.h>
#include <Zul/Logger.h>
#include <Zul/Properties.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "PlatformOptions.h"

namespace Zul {

namespace {

constexpr char kConfigKey[] = "Zul.Config";
constexpr char kConfigEnv[] = "ZUL_CONFIG";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The integer that `text` spells, or nothing when it is not a decimal
// integer (an optional sign, then digits) within the 32-bit range.
std::optional<int> parseInt(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over
    // here.
    if (first != last && *first == '+') ++first;
    if (first == last) return std::nullopt;
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v, 10);
    // Out-of-range numbers set ec, and trailing text leaves end short of last, so "12ms" is
    // refused rather than read as 12.
    if (ec != std::errc() || end != last) return std::nullopt;
    return static_cast<int>(v);
}

// One part (key or value) of a configuration line as it is read: blanks
// before the first character are dropped, and trailing blanks are cut back
// to the last character that was not an unescaped blank.
class LinePart {
public:
    // kept_ marks the length up to the last character worth keeping. Adding "a", a blank, "b" and
    // a blank stores "a b " with kept_ at 3, so take() returns "a b". An escaped blank moves kept_
    // like any other character and survives at either end.
    void add(char c, bool escaped) {
        if (!escaped && isBlank(c)) {
            if (!text_.empty()) text_ += c;
            return;
        }
        text_ += c;
        kept_ = text_.size();
    }
    // Moves the text out without resetting kept_, so it is meant to be called once for each part.
    std::string take() {
        text_.resize(kept_);
        return std::move(text_);
    }

private:
    std::string text_;
    std::size_t kept_ = 0;
};

struct ParsedLine {
    bool empty = true;  // blank or comment only
    // Separates a line without a separator, which load() rejects, from `key =`, which is valid and
    // has an empty value.
    bool hasEquals = false;
    std::string key;
    std::string value;
};

// Splits a line in one pass, with `part` pointing at the half being filled. The line `a\=b = c #
// note` gives the key "a=b" and the value "c".
ParsedLine parseLine(const std::string& line) {
    ParsedLine result;
    LinePart key;
    LinePart value;
    LinePart* part = &key;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '#') break;
        if (c == '\\' && i + 1 < line.size()) {
            const char n = line[i + 1];
            // Only these characters can be escaped. Before any other one the backslash is ordinary
            // text, so `C:\dir` is kept as written.
            if (n == '\\' || n == '#' || n == '=' || n == ' ' || n == '\t') {
                part->add(n, true);
                result.empty = false;
                ++i;
                continue;
            }
        }
        // Only the first unescaped equals sign separates; later ones belong to the value, so
        // `k=a=b` gives "a=b".
        if (c == '=' && part == &key) {
            result.hasEquals = true;
            result.empty = false;
            part = &value;
            continue;
        }
        if (!isBlank(c)) result.empty = false;
        part->add(c, false);
    }
    result.key = key.take();
    result.value = value.take();
    return result;
}

}  // namespace

// Holds the other object's lock while copying, so the copy is a consistent snapshot; the new
// object has a mutex of its own.
Properties::Properties(const Properties& other) : ZulUtil::Shared(other) {
    ZulUtil::Mutex::Lock lock(other.mutex_);
    properties_ = other.properties_;
    logger_ = other.logger_;
}

std::string Properties::getProperty(const std::string& key) const {
    ZulUtil::Mutex::Lock lock(mutex_);
    auto p = properties_.find(key);
    return p == properties_.end() ? std::string() : p->second;
}

std::string Properties::getProperty(const std::string& key, const std::string& def) const {
    ZulUtil::Mutex::Lock lock(mutex_);
    auto p = properties_.find(key);
    return p == properties_.end() ? def : p->second;
}

int Properties::getIntProperty(const std::string& key) const { return getIntProperty(key, 0); }

// A missing key gives `def` silently; a value that is not a valid integer also gives `def`, with a
// warning if a logger is set.
int Properties::getIntProperty(const std::string& key, int def) const {
    std::string value;
    LoggerPtr logger;
    {
        ZulUtil::Mutex::Lock lock(mutex_);
        auto p = properties_.find(key);
        if (p == properties_.end()) return def;
        value = p->second;
        logger = logger_;
    }
    if (std::optional<int> v = parseInt(value)) return *v;
    // Warned outside the lock: the logger may be any code.
    if (logger) {
        Warning out(logger);
        out << "property `" << key << "' has the value `" << value << "', which is not a decimal integer between "
            << std::numeric_limits<std::int32_t>::min() << " and " << std::numeric_limits<std::int32_t>::max()
            << "; using " << def << " instead";
    }
    return def;
}

PropertyDict Properties::propertiesWithPrefix(const std::string& prefix) const {
    ZulUtil::Mutex::Lock lock(mutex_);
    PropertyDict result;
    // Keys are sorted, so those sharing a prefix are adjacent and the loop can stop at the first
    // mismatch. The prefix is compared as plain text: "Zul" would match "Zulu.X" too, and an empty
    // prefix matches everything.
    for (auto p = properties_.lower_bound(prefix);
         p != properties_.end() && p->first.compare(0, prefix.size(), prefix) == 0; ++p) {
        result.insert(*p);
    }
    return result;
}

void Properties::setProperty(const std::string& key, const std::string& value) {
    if (key.empty()) {
        throw ZulUtil::IllegalArgumentException(__FILE__, __LINE__,
                                                "a property needs a key; `" + value + "' was given without one");
    }
    ZulUtil::Mutex::Lock lock(mutex_);
    // Empty values are not stored, so an option such as "--Zul.X=" removes what a configuration
    // file set.
    if (value.empty()) {
        properties_.erase(key);
    } else {
        properties_[key] = value;
    }
}

void Properties::load(const std::string& file) {
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined goes on to
    // the open below, which reports the failure.
    if (std::filesystem::is_directory(file, ec)) {
        // A folder opens and reads as empty: say so rather than load nothing.
        throw InitializationException(
            __FILE__, __LINE__,
            "the configuration file `" + file + "' is a folder; name a file of `key = value' lines");
    }
    std::ifstream in(file);
    if (!in) {
        // Saved at once, because later calls may change errno.
        const int error = errno;
        char buf[256];
        throw InitializationException(__FILE__, __LINE__,
                                      "cannot read the configuration file `" + file + "': " +
                                          strerror_r(error, buf, sizeof buf) + "; check its path and permissions");
    }
    // Parsed whole before anything is set, so a malformed file changes nothing.
    PropertyDict parsed;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        ParsedLine l = parseLine(line);
        if (l.empty) continue;
        const std::string where = "configuration file `" + file + "', line " + std::to_string(lineNumber);
        if (!l.hasEquals) {
            throw InitializationException(__FILE__, __LINE__,
                                          where + ": expected `key = value' but found `" + line + "'");
        }
        if (l.key.empty()) {
            throw InitializationException(__FILE__, __LINE__, where + ": the line has a value but no key");
        }
        // When a key occurs twice in the file, the later line wins.
        parsed[l.key] = std::move(l.value);
    }
    // getline stops in the same way at the end of the file and on a read error; bad() tells them
    // apart before a partly read file is applied.
    if (in.bad()) {
        throw InitializationException(__FILE__, __LINE__, "reading the configuration file `" + file + "' failed");
    }
    for (const auto& [key, value] : parsed) setProperty(key, value);
}

StringSeq Properties::parseCommandLineOptions(const std::string& prefix, const StringSeq& args) {
    // The dot keeps longer names out: the prefix "Zul" takes "--Zul.X" but leaves "--Zulu.X". An
    // empty prefix takes every argument that starts with "--" and has a key.
    const std::string start = prefix.empty() ? std::string("--") : "--" + prefix + ".";
    StringSeq rest;
    for (const std::string& arg : args) {
        if (arg.compare(0, start.size(), start) != 0) {
            rest.push_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        // In "--Zul.Trace=2" the equals sign is at index 11, so the key is the 9 characters from
        // index 2, "Zul.Trace".
        std::string key = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (key.empty()) {  // "--" or "--=...": not an option of ours
            rest.push_back(arg);
            continue;
        }
        // An option without an equals sign is a switch and gets the value "1".
        setProperty(key, eq == std::string::npos ? std::string("1") : arg.substr(eq + 1));
    }
    return rest;
}

void Properties::setLogger(const LoggerPtr& logger) {
    ZulUtil::Mutex::Lock lock(mutex_);
    logger_ = logger;
}

ZulUtil::Handle<Properties> Properties::clone() const { return new Properties(*this); }

PropertiesPtr createProperties() { return new Properties; }

namespace {

// Loads the file named by "--Zul.Config=FILE" among `args`, else by the
// environment variable ZUL_CONFIG, if any.
void loadConfigFileOf(Properties& properties, const StringSeq& args) {
    std::string configFile;
    const std::string configOption = std::string("--") + kConfigKey + "=";
    for (const std::string& arg : args) {
        if (arg.compare(0, configOption.size(), configOption) == 0) {
            // The last such option wins; if its value is empty, the environment variable is
            // consulted instead.
            configFile = arg.substr(configOption.size());
        }
    }
    if (configFile.empty()) {
        if (const char* env = std::getenv(kConfigEnv)) configFile = env;
    }
    if (!configFile.empty()) {
        properties.load(configFile);
        // Set after loading, so the property names the file actually used even if that file sets
        // the same key.
        properties.setProperty(kConfigKey, configFile);
    }
}

}  // namespace

PropertiesPtr createProperties(StringSeq& args) {
    PropertiesPtr properties = new Properties;
    loadConfigFileOf(*properties, args);
    args = properties->parseCommandLineOptions("", args);
    return properties;
}

PropertiesPtr createProperties(int& argc, char* argv[]) {
    StringSeq args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    PropertiesPtr properties = createProperties(args);
    // What is left is an ordered subsequence of argv: keep those pointers.
    int kept = 0;
    std::size_t next = 0;
    for (int i = 0; i < argc; ++i) {
        // Walks both sequences together. If { prog, --A=1, x } left { prog, x }, entries 0 and 2
        // are kept, argc becomes 2 and argv[2] becomes null.
        if (next < args.size() && argv[i] && args[next] == argv[i]) {
            argv[kept++] = argv[i];
            ++next;
        }
    }
    if (kept < argc) argv[kept] = nullptr;
    argc = kept;
    return properties;
}

}  // namespace Zul

namespace ZulInternal {

Zul::PropertiesPtr createPlatformProperties(Zul::StringSeq& args) {
    Zul::PropertiesPtr properties = new Zul::Properties;
    Zul::loadConfigFileOf(*properties, args);
    takePlatformOptions(*properties, args);
    return properties;
}

void takePlatformOptions(Zul::Properties& properties, Zul::StringSeq& args) {
    // Each pass works on what the previous one left, so the remaining arguments keep their order.
    for (std::string_view prefix : kPlatformPrefixes) {
        args = properties.parseCommandLineOptions(std::string(prefix), args);
    }
}

}  // namespace ZulInternal
