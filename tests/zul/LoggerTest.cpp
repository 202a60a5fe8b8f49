#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <Zul/Logger.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZulTestSupport.h"

namespace {

using ZulTest::TempDir;

const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    const std::string path = dir.file("log.txt");
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    const std::string filler(300, 'x');
    {
        Zul::LoggerPtr logger = Zul::createFileLogger(path, "prog");
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0; n < kLines; ++n) {
                    logger->trace("Cat", "thread " + std::to_string(t) + " line " + std::to_string(n) + " " + filler);
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    const std::regex line("^" + kStamp + " prog: Cat: thread (\\d+) line (\\d+) " + filler + "$");
    std::set<std::pair<int, int>> seen;
    const auto lines = ZulTest::readLines(path);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
        seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LoggerTest, EntriesHaveTheirKindAndTheFileIsAppended) {
    TempDir dir;
    const std::string path = dir.write("log.txt", "older line\n");
    {
        Zul::LoggerPtr logger = Zul::createFileLogger(path, "corvane");
        logger->print("plain");
        logger->warning("careful");
        logger->error("broken");
        Zul::LoggerPtr bare = Zul::createFileLogger(path, "");
        bare->trace("Topic", "no prefix");
    }
    const auto lines = ZulTest::readLines(path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "older line");
    const char* expected[] = {" corvane: plain$", " corvane: warning: careful$", " corvane: error: broken$",
                              " Topic: no prefix$"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex("^" + kStamp + expected[i]))) << lines[i + 1];
    }
}

TEST(LoggerTest, TraceWarningAndErrorLogOneEntryWhenTheyEnd) {
    ZulTest::CapturingLoggerPtr logger = new ZulTest::CapturingLogger;
    {
        Zul::Trace out(logger, "Topic");
        out << "Subscribe: " << Zul::Identity{"name", "cat"} << " cost " << 3;
        EXPECT_TRUE(logger->entries().empty());
    }
    {
        Zul::Trace early(logger, "Flush");
        early << "first";
        early.flush();
        EXPECT_EQ(logger->entries().size(), 2u);
        early << "second";
    }
    { Zul::Trace nothing(logger, "Topic"); }
    { Zul::Warning(logger) << "low " << 1; }
    { Zul::Error(logger) << "bad " << 2; }
    EXPECT_EQ(logger->entries(),
              (std::vector<std::string>{"trace|Topic|Subscribe: cat/name cost 3", "trace|Flush|first",
                                        "trace|Flush|second", "warning||low 1", "error||bad 2"}));
}

// A logger whose every call fails.
class FailingLogger : public Zul::Logger {
public:
    void print(const std::string&) override { fail(); }
    void trace(const std::string&, const std::string&) override { fail(); }
    void warning(const std::string&) override { fail(); }
    void error(const std::string&) override { fail(); }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("logger failed"); }
};

TEST(LoggerTest, CollectorsNeverThrowFromTheirDestructors) {
    Zul::LoggerPtr failing = new FailingLogger;
    EXPECT_NO_THROW({
        { Zul::Trace(failing, "Topic") << "lost";
}
{ Zul::Warning(failing) << "lost"; }
{ Zul::Error(failing) << "lost"; }
{ Zul::Trace(Zul::LoggerPtr(), "Topic") << "no logger"; }
{ Zul::Warning(Zul::LoggerPtr()) << "no logger"; }
}  // namespace
);
}

TEST(LoggerTest, UnopenableLogFileIsAnInitializationError) {
    TempDir dir;
    try {
        // The parent folders do not exist and must not be created. The reason has to hold the
        // path, so that a user can tell which file failed.
        Zul::createFileLogger(dir.file("no/such/folder/log.txt"), "p");
        FAIL() << "no exception";
    } catch (const Zul::InitializationException& ex) {
        EXPECT_NE(ex.reason.find("no/such/folder/log.txt"), std::string::npos) << ex.reason;
    }
}

}  // namespace

namespace {

TEST(LoggerTest, OneLineJoinsLineBreaksAndEscapesControlBytes) {
    // A run of line breaks, with the blanks around it, becomes one "; ", as in "a; b; c". Breaks
    // at either end vanish, tabs stay, and other control bytes become \x and two hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"Zul::ProtocolException\nreason: bad", "Zul::ProtocolException; reason: bad"},
        {"a \r\n\n  b\nc", "a; b; c"},
        {"\nleading and trailing\n", "leading and trailing"},
        {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
        {"tab\tstays", "tab\tstays"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Zul::oneLine(in), out) << in;
}

TEST(LoggerTest, EveryEntryIsOneLineInBothFormats) {
    TempDir dir;
    const std::string text = dir.file("text.log");
    const std::string json = dir.file("json.log");
    for (const auto& [path, format] : {std::pair{text, Zul::LogFormat::Text}, std::pair{json, Zul::LogFormat::Json}}) {
        Zul::LoggerPtr logger = Zul::createFileLogger(path, "prog", format);
        logger->trace("Topic", "creating \"two\nlines\"");
        logger->error("failed:\nZul::Kind\nid: x");
        logger->print("plain");
    }
    const auto textLines = ZulTest::readLines(text);
    ASSERT_EQ(textLines.size(), 3u);
    EXPECT_TRUE(std::regex_match(textLines[0], std::regex("^" + kStamp + R"( prog: Topic: creating "two; lines"$)")))
        << textLines[0];
    EXPECT_TRUE(std::regex_match(textLines[1], std::regex("^" + kStamp + " prog: error: failed:; Zul::Kind; id: x$")))
        << textLines[1];

    const std::string utc = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";
    const auto jsonLines = ZulTest::readLines(json);
    ASSERT_EQ(jsonLines.size(), 3u);
    const std::string expected[] = {
        R"("program":"prog","kind":"trace","category":"Topic","message":"creating \"two; lines\""})",
        R"("program":"prog","kind":"error","message":"failed:; Zul::Kind; id: x"})",
        R"("program":"prog","kind":"print","message":"plain"})",
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::regex_match(jsonLines[i], std::regex("^\\{\"time\":\"" + utc + "\",.*"))) << jsonLines[i];
        EXPECT_NE(jsonLines[i].find(expected[i]), std::string::npos) << jsonLines[i];
    }
}

TEST(LoggerTest, LogFormatNamesAreTextAndJson) {
    // An empty name means text, and "TEXT" shows that capitals are accepted; an unknown name
    // raises an error instead of falling back to text.
    EXPECT_EQ(Zul::parseLogFormat(""), Zul::LogFormat::Text);
    EXPECT_EQ(Zul::parseLogFormat("TEXT"), Zul::LogFormat::Text);
    EXPECT_EQ(Zul::parseLogFormat("json"), Zul::LogFormat::Json);
    EXPECT_THROW(Zul::parseLogFormat("xml"), Zul::InitializationException);
}

}  // namespace
