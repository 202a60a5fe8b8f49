#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <Zul/Logger.h>

#include "ZulTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
                    logger->trace("Cat", "thread " + std::to_string(t) + " line " +
                                             std::to_string(n) + " " + filler);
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
    const char* expected[] = {" corvane: plain$", " corvane: warning: careful$",
                              " corvane: error: broken$", " Topic: no prefix$"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex("^" + kStamp + expected[i])))
            << lines[i + 1];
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
              (std::vector<std::string>{"trace|Topic|Subscribe: cat/name cost 3",
                                        "trace|Flush|first", "trace|Flush|second",
                                        "warning||low 1", "error||bad 2"}));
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
        { Zul::Trace(failing, "Topic") << "lost"; }
        { Zul::Warning(failing) << "lost"; }
        { Zul::Error(failing) << "lost"; }
        { Zul::Trace(Zul::LoggerPtr(), "Topic") << "no logger"; }
        { Zul::Warning(Zul::LoggerPtr()) << "no logger"; }
    });
}

TEST(LoggerTest, UnopenableLogFileIsAnInitializationError) {
    TempDir dir;
    try {
        Zul::createFileLogger(dir.file("no/such/folder/log.txt"), "p");
        FAIL() << "no exception";
    } catch (const Zul::InitializationException& ex) {
        EXPECT_NE(ex.reason.find("no/such/folder/log.txt"), std::string::npos) << ex.reason;
    }
}

}  // namespace
