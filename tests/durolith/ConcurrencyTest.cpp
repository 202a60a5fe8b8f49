/*
 * Runs eight writer threads and one iterating reader against a single environment inside one
 * process, then compares what is stored with a computed model. Threads open their own connections
 * and coordinate through two atomics: writersDone ends the reader, and failures gates the
 * comparison. That comparison comes after the joins, so it reads a settled database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DurolithTestSupport.h"
#include "WriterRecords.h"

namespace {

using DurolithTest::StringMap;

// Threads that each make their own connection and map (racing to open the
// environment and to create the database) write at the same time while
// another thread iterates; every write lands and every record read is whole.
TEST(ConcurrencyTest, ThreadsWriteThroughSeparateConnectionsWhileAnotherIterates) {
    DurolithTest::TempHome home;
    Zul::CommunicatorPtr communicator = DurolithTest::makeCommunicator(home.path());
    const unsigned kThreads = 8;
    const unsigned kSteps = 40;

    std::atomic<unsigned> writersDone{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // An exception leaving a thread function would call std::terminate, so it is recorded
            // and counted here instead.
            try {
                StringMap map(Durolith::createConnection(communicator, "env"), "records");
                DurolithTest::runWriter(map, t, kSteps, [](unsigned) {});
                // All writers replace the same key, so whichever put lands last decides the value,
                // anything from 0 to 7.
                map.put({"shared", std::to_string(t)});
            } catch (const std::exception& ex) {
                ADD_FAILURE() << "writer " << t << ": " << ex.what();
                ++failures;
            }
            // Stands outside the try so that a failed writer counts too; otherwise the reader
            // would spin until its pass limit.
            ++writersDone;
        });
    }

    unsigned passes = 0;
    std::thread reader([&] {
        try {
            StringMap map(Durolith::createConnection(communicator, "env"), "records");
            // Bounded: the writers end on their own; at most a few thousand passes.
            while (writersDone.load() < kThreads && passes < 5000) {
                for (const auto& [key, value] : map) {
                    unsigned version = 0;
                    if (key != "shared" && !DurolithTest::isWriterValue(key, value, version)) {
                        ADD_FAILURE() << "record " << key << " is not one that was written";
                        ++failures;
                    }
                }
                ++passes;
            }
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "reader: " << ex.what();
            ++failures;
        }
    });
    for (auto& writer : writers) writer.join();
    reader.join();
    ASSERT_EQ(failures.load(), 0);

    StringMap map(Durolith::createConnection(communicator, "env"), "records", false);
    std::map<std::string, unsigned> expected;
    // merge leaves out a key that is already present, so the model relies on keys differing
    // between threads.
    for (unsigned t = 0; t < kThreads; ++t) expected.merge(DurolithTest::writerModel(t, kSteps));
    std::map<std::string, unsigned> found;
    std::string shared;
    for (const auto& [key, value] : map) {
        if (key == "shared") {
            shared = value;
            continue;
        }
        unsigned version = 0;
        EXPECT_TRUE(DurolithTest::isWriterValue(key, value, version)) << key;
        found[key] = version;
    }
    EXPECT_EQ(found, expected);
    // If no thread stored "shared", the string is empty and stoul throws, which also fails the
    // test.
    EXPECT_LT(std::stoul(shared), kThreads);
}

}  // namespace
