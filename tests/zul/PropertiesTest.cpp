/*
 * Checks how properties get into a property set and how they are read back: from a configuration
 * file, from argument lists, from the environment and by direct setting. The tests share one rule,
 * that an empty value unsets a property, so a later read returns the default. Files are written to
 * a temporary folder that each test makes for itself, and reads go through the string, integer and
 * prefix getters. Sources also have an order: an argument wins over the file, and a file named by
 * an argument wins over one named in the environment.
 */
#include <Zul/LocalException.h>
#include <Zul/Properties.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZulTestSupport.h"

namespace {

using ZulTest::CapturingLogger;
using ZulTest::CapturingLoggerPtr;
using ZulTest::TempDir;

// Covers the file syntax in one load: an unescaped # starts a comment, a backslash keeps a
// following #, =, space or backslash as text, and only the first unescaped = splits key from
// value.
TEST(PropertiesTest, FileWithCommentsBlanksAndEscapesIsRead) {
    TempDir dir;
    // The literals are C++ escaped once more, so the file holds one backslash for two written
    // here. For example, the Hash line reads a\#b#gone in the file, and its value ends at the
    // second #, giving a#b.
    const std::string file = dir.write("a.cfg",
                                       "# a comment line\n"
                                       "\n"
                                       "   \t\n"
                                       "Svc.Trace.Topic = 2   # trailing comment\n"
                                       "Hash = a\\#b#gone\n"
                                       "Padded = \\ kept\\ \n"
                                       "Backslash = c:\\\\dir\n"
                                       "Equals = x=y=z\n"
                                       "Key\\=With\\#Odd = v\n"
                                       "  Inner   =   many   inner  blanks  \r\n"
                                       "Lone\\Backslash = a\\b\n"
                                       "Unset.By.Empty =\n");
    Zul::PropertiesPtr p = Zul::createProperties();
    // Set before the load so that the file's empty value has something to remove. Without it the
    // later check would pass even if the line were ignored.
    p->setProperty("Unset.By.Empty", "was set");
    p->load(file);

    EXPECT_EQ(p->getIntProperty("Svc.Trace.Topic"), 2);
    EXPECT_EQ(p->getProperty("Hash"), "a#b");
    EXPECT_EQ(p->getProperty("Padded"), " kept ");
    EXPECT_EQ(p->getProperty("Backslash"), "c:\\dir");
    EXPECT_EQ(p->getProperty("Equals"), "x=y=z");
    EXPECT_EQ(p->getProperty("Key=With#Odd"), "v");
    // Blanks around the key and value go, as does the carriage return, but the run of blanks
    // inside the value stays.
    EXPECT_EQ(p->getProperty("Inner"), "many   inner  blanks");
    // A backslash before an ordinary letter is no escape and stays in both key and value.
    EXPECT_EQ(p->getProperty("Lone\\Backslash"), "a\\b");
    EXPECT_EQ(p->propertiesWithPrefix("Unset").size(), 0u);
    // Nine lines of the file have a key and the last one unsets its own, which leaves eight.
    // Comment and blank lines must add nothing.
    EXPECT_EQ(p->propertiesWithPrefix("").size(), 8u);
}

// Each case must throw InitializationException with a reason that holds the given text, and must
// leave the property set empty.
TEST(PropertiesTest, MalformedOrMissingFileIsAnErrorNamingFileAndLine) {
    TempDir dir;
    const std::string bad = dir.write("bad.cfg", "Good = 1\n# fine\nno equals sign here\n");
    const std::string noKey = dir.write("nokey.cfg", "  = value\n");
    struct Case {
        std::string file;
        std::string reasonPart;
    };
    // An empty name given to dir.file stands for the folder itself, which must be told apart from
    // a missing file.
    const Case cases[] = {
        {bad, "bad.cfg', line 3: expected `key = value'"},
        {noKey, "nokey.cfg', line 1: the line has a value but no key"},
        {dir.file("missing.cfg"), "cannot read the configuration file"},
        {dir.file(""), "is a folder"},
    };
    for (const Case& c : cases) {
        Zul::PropertiesPtr p = Zul::createProperties();
        try {
            p->load(c.file);
            // Reached when load returns normally. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "no exception for " << c.file;
        } catch (const Zul::InitializationException& ex) {
            EXPECT_NE(ex.reason.find(c.reasonPart), std::string::npos) << ex.reason;
        }
        // A file that fails sets nothing.
        EXPECT_TRUE(p->propertiesWithPrefix("").empty());
    }
}

// Arguments are applied over the file they name, whatever their order, and those taken as
// properties are removed from the caller's list.
TEST(PropertiesTest, CommandLineOverridesTheConfigFileAndIsTakenOut) {
    TempDir dir;
    const std::string file = dir.write("c.cfg", "A = file\nB = file\nC = file\n");
    // A has both sources, B the file alone, and C is emptied by its argument. A flag without =
    // gets the value 1, while a plain word, a bare -- and a single-dash option are left for the
    // program.
    Zul::StringSeq args = {"prog", "--Zul.Config=" + file, "--A=arg", "--Flag", "plain", "--C=", "--", "-x"};
    Zul::PropertiesPtr p = Zul::createProperties(args);
    EXPECT_EQ(p->getProperty("A"), "arg");
    EXPECT_EQ(p->getProperty("B"), "file");
    EXPECT_EQ(p->getProperty("C"), "");  // "--C=" unsets it
    EXPECT_EQ(p->getProperty("Flag"), "1");
    EXPECT_EQ(p->getProperty("Zul.Config"), file);
    EXPECT_EQ(args, (Zul::StringSeq{"prog", "plain", "--", "-x"}));

    // The same through argc/argv, which keeps the remaining pointers.
    std::vector<std::string> storage = {"prog", "--A=argv", "rest", "--Zul.Config=" + file};
    // The pointers refer into storage, which must therefore not grow or be changed while argv is
    // in use. The closing null is not counted in argc, so 4 goes with five entries.
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = 4;
    p = Zul::createProperties(argc, argv.data());
    EXPECT_EQ(p->getProperty("A"), "argv");
    EXPECT_EQ(p->getProperty("B"), "file");
    // Asserted before the pointers are looked at: prog and rest remain, moved together at the
    // front, with a null after them at index 2.
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(argv[0], storage[0].data());
    EXPECT_EQ(argv[1], storage[2].data());
    EXPECT_EQ(argv[2], nullptr);
}

// The variable belongs to the whole process, so both property sets are created while it is set,
// and it is removed before the checks so that it does not reach other tests.
TEST(PropertiesTest, ConfigFileMayComeFromTheEnvironment) {
    TempDir dir;
    const std::string file = dir.write("env.cfg", "FromEnv = yes\n");
    ::setenv("ZUL_CONFIG", file.c_str(), 1);
    Zul::StringSeq args = {"prog"};
    Zul::PropertiesPtr fromEnv = Zul::createProperties(args);
    // An argument names a file that takes precedence over the environment.
    const std::string other = dir.write("arg.cfg", "FromArg = yes\n");
    Zul::StringSeq withArg = {"--Zul.Config=" + other};
    Zul::PropertiesPtr fromArg = Zul::createProperties(withArg);
    ::unsetenv("ZUL_CONFIG");

    EXPECT_EQ(fromEnv->getProperty("FromEnv"), "yes");
    // Empty because the file named by the argument replaces the one from the environment; the two
    // are not merged.
    EXPECT_EQ(fromArg->getProperty("FromEnv"), "");
    EXPECT_EQ(fromArg->getProperty("FromArg"), "yes");
}

// An option belongs to a prefix when a dot follows it: --CorvaneX=1 begins with the same letters
// yet is handed back in the rest, as is an option of another prefix, in the original order.
TEST(PropertiesTest, PrefixedOptionsTakeOnlyTheirOwnKeys) {
    Zul::PropertiesPtr p = Zul::createProperties();
    const Zul::StringSeq rest = p->parseCommandLineOptions(
        "Corvane", {"--Corvane.Flush.Timeout=500", "--CorvaneX=1", "--Zul.Trace=1", "--Corvane.On"});
    EXPECT_EQ(rest, (Zul::StringSeq{"--CorvaneX=1", "--Zul.Trace=1"}));
    EXPECT_EQ(p->getIntProperty("Corvane.Flush.Timeout"), 500);
    EXPECT_EQ(p->getProperty("Corvane.On"), "1");
    EXPECT_EQ(p->getProperty("Zul.Trace"), "");
}

TEST(PropertiesTest, PrefixReadsAndDefaults) {
    Zul::PropertiesPtr p = Zul::createProperties();
    p->setProperty("Svc.Trace.Topic", "1");
    p->setProperty("Svc.Trace.Flush", "2");
    p->setProperty("SvcOther", "3");
    p->setProperty("Other", "4");

    EXPECT_EQ(p->propertiesWithPrefix("Svc.Trace."),
              (Zul::PropertyDict{{"Svc.Trace.Flush", "2"}, {"Svc.Trace.Topic", "1"}}));
    // The prefix is compared as plain text, so without the closing dot SvcOther matches as well,
    // giving 3 instead of 2.
    EXPECT_EQ(p->propertiesWithPrefix("Svc").size(), 3u);
    EXPECT_EQ(p->propertiesWithPrefix("").size(), 4u);

    EXPECT_EQ(p->getProperty("Unset"), "");
    EXPECT_EQ(p->getProperty("Unset", "def"), "def");
    EXPECT_EQ(p->getProperty("Other", "def"), "4");
    EXPECT_EQ(p->getIntProperty("Unset"), 0);
    EXPECT_EQ(p->getIntProperty("Unset", 1000), 1000);

    // Setting an empty value unsets the property, so the next read falls back to its default and
    // does not return the empty string.
    p->setProperty("Other", "");
    EXPECT_EQ(p->getProperty("Other", "gone"), "gone");

    // A clone is independent of its original.
    Zul::PropertiesPtr copy = p->clone();
    copy->setProperty("Svc.Trace.Topic", "9");
    EXPECT_EQ(p->getIntProperty("Svc.Trace.Topic"), 1);
    EXPECT_EQ(copy->getIntProperty("Svc.Trace.Topic"), 9);
}

// A value counts as an integer when the whole text is a decimal number, with an optional sign,
// that fits 32 bits. Anything else gives the caller's default and a warning.
TEST(PropertiesTest, IntegersAreReadStrictlyAndBadOnesWarn) {
    struct Case {
        std::string value;
        int expected;  // with default 77
        bool warns;
    };
    // The limits are tested on both sides: 2147483647 is read, 2147483648 gives the default. The
    // lowest value is written as a subtraction because 2147483648 does not fit an int before the
    // minus is applied.
    const Case cases[] = {
        {"42", 42, false},
        {"-7", -7, false},
        {"+5", 5, false},
        {"0", 0, false},
        {"2147483647", 2147483647, false},
        {"-2147483648", -2147483647 - 1, false},
        {"2147483648", 77, true},
        {"-2147483649", 77, true},
        {"99999999999999999999", 77, true},
        {"abc", 77, true},
        {"12x", 77, true},
        {"1.5", 77, true},
        {" 1", 77, true},
        {"0x10", 77, true},
        {"+", 77, true},
        {"--1", 77, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("value `" + c.value + "'");
        CapturingLoggerPtr logger = new CapturingLogger;
        Zul::PropertiesPtr p = Zul::createProperties();
        p->setLogger(logger);
        p->setProperty("N", c.value);
        EXPECT_EQ(p->getIntProperty("N", 77), c.expected);
        // A second read with the implied default of 0. A bad value warns on each read, which is
        // why two log entries are expected below.
        EXPECT_EQ(p->getIntProperty("N"), c.warns ? 0 : c.expected);
        const auto entries = logger->entries();
        if (c.warns) {
            ASSERT_EQ(entries.size(), 2u);
            // Searching backwards from position 0 can match at the very start alone, so this tests
            // how the entry begins.
            EXPECT_EQ(entries[0].rfind("warning||property `N' has the value `" + c.value + "'", 0), 0u) << entries[0];
            EXPECT_NE(entries[0].find("using 77 instead"), std::string::npos) << entries[0];
        } else {
            EXPECT_TRUE(entries.empty());
        }
    }
    // Without a logger a bad number still gives the default.
    Zul::PropertiesPtr quiet = Zul::createProperties();
    quiet->setProperty("N", "bad");
    EXPECT_EQ(quiet->getIntProperty("N", 3), 3);
}

}  // namespace
