// Tests with other processes: a writer killed with SIGKILL at varied moments,
// and several processes writing one environment at the same time.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DurolithTestSupport.h"
#include "WriterRecords.h"

extern char** environ;

namespace {

using DurolithTest::StringMap;
using Clock = std::chrono::steady_clock;

// The writer helper as a child process whose standard output is a pipe; it
// prints the index of each step whose put returned.
class WriterProcess {
public:
    WriterProcess(const std::string& home, const std::string& env, unsigned round, unsigned count) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> args = {DUROLITH_TEST_WRITER, home, env, std::to_string(round), std::to_string(count)};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, DUROLITH_TEST_WRITER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
        if (rc != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot start " + std::string(DUROLITH_TEST_WRITER));
        }
    }
    ~WriterProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(fd_);
    }
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;

    // Reads reported steps until at least `steps` were reported, the output
    // ends, or `deadline` passes. Returns the number of steps reported so far.
    unsigned readSteps(unsigned steps, Clock::time_point deadline) {
        while (reported_ < steps) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') ++reported_;
            }
        }
        return reported_;
    }

    void kill() { ::kill(pid_, SIGKILL); }

    // Blocks until the child ends; returns its wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    unsigned reported_ = 0;
};

// Every record is one that the writer made whole; returns key to version.
std::map<std::string, unsigned> readRecords(const std::string& home, const std::string& env) {
    StringMap map(Durolith::createConnection(DurolithTest::makeCommunicator(home), env), "records", false);
    std::map<std::string, unsigned> records;
    for (const auto& [key, value] : map) {
        unsigned version = 0;
        EXPECT_TRUE(DurolithTest::isWriterValue(key, value, version))
            << "record " << key << " (" << value.size() << " bytes) was not written whole";
        records[key] = version;
    }
    return records;
}

// About twenty writers killed at varied moments (after a varied number of
// returned puts, plus a varied delay that lands the kill anywhere within a
// transaction). After each kill the environment opens, every record decodes
// to a value that was written, and every put that had returned is there.
TEST(ProcessTest, WriterKilledAtAnyMomentLeavesOnlyWholeRecordsAndKeepsReturnedPuts) {
    DurolithTest::TempHome home;
    const unsigned kRounds = 20;
    std::vector<unsigned> completed(kRounds, 0);
    const auto testDeadline = Clock::now() + std::chrono::seconds(90);

    for (unsigned round = 0; round < kRounds && Clock::now() < testDeadline; ++round) {
        {
            WriterProcess writer(home.path(), "env", round, 0);
            const unsigned target = 1 + (round * 37) % 90;
            ASSERT_GE(writer.readSteps(target, Clock::now() + std::chrono::seconds(20)), target)
                << "round " << round << ": the writer did not make progress";
            // Not synchronisation: varies where in a transaction the kill lands.
            std::this_thread::sleep_for(std::chrono::microseconds((round * 1733) % 4000));
            writer.kill();
            // Steps reported before the kill are in the pipe still.
            completed[round] = writer.readSteps(~0u, Clock::now() + std::chrono::seconds(20));
            int status = writer.wait();
            ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended itself";
        }

        const std::map<std::string, unsigned> records = readRecords(home.path(), "env");
        for (unsigned r = 0; r <= round; ++r) {
            for (unsigned i = 0; i < completed[r]; ++i) {
                if (DurolithTest::writerKeyIsErasedLater(i)) continue;
                EXPECT_EQ(records.count(DurolithTest::writerKey(r, i)), 1u)
                    << "round " << r << " lost the returned put of step " << i;
            }
        }
        if (HasFailure()) return;
    }
}

// Two writer processes and this one write one environment at the same time;
// they wait for each other (busy timeout) and every write of each lands.
TEST(ProcessTest, SeveralProcessesWriteOneEnvironmentAtOnce) {
    DurolithTest::TempHome home;
    const unsigned kSteps = 150;
    {
        // This process makes the database first, so the writers find it.
        StringMap map(Durolith::createConnection(DurolithTest::makeCommunicator(home.path()), "env"), "records");
        WriterProcess first(home.path(), "env", 1, kSteps);
        WriterProcess second(home.path(), "env", 2, kSteps);
        DurolithTest::runWriter(map, 0, kSteps, [](unsigned) {});
        for (WriterProcess* writer : {&first, &second}) {
            writer->readSteps(kSteps, Clock::now() + std::chrono::seconds(60));
            int status = writer->wait();
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
    }
    std::map<std::string, unsigned> expected;
    for (unsigned round = 0; round < 3; ++round) {
        expected.merge(DurolithTest::writerModel(round, kSteps));
    }
    EXPECT_EQ(readRecords(home.path(), "env"), expected);
}

}  // namespace
