// Figures of the persistence component on a real file: durable puts per
// second from 1 and 8 threads, the time to iterate 100,000 records (the
// start-up of a large service), and the resident memory that 100,000 open
// connections (with a map each, as topics hold them) cost.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DurolithTestSupport.h"

namespace {

// Resident set size of this process in bytes, from /proc/self/statm.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0;
}

DurolithTest::TempHome& home() {
    static DurolithTest::TempHome instance;
    return instance;
}

Zul::CommunicatorPtr communicator() {
    static Zul::CommunicatorPtr instance = DurolithTest::makeCommunicator(home().path());
    return instance;
}

std::string key(int thread, long i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "t%02d/%010ld", thread, i);
    return buf;
}

// One put per iteration, each its own synced transaction; every thread
// through its own connection, as topics write.
void BM_DurablePut(benchmark::State& state) {
    DurolithTest::StringMap map(Durolith::createConnection(communicator(), "puts"), "records");
    const std::string value(64, 'v');
    long i = 0;
    for (auto _ : state) map.put({key(state.thread_index(), i++), value});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurablePut)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Writes `records` records into database "records" of environment `env` in
// one transaction, straight through SQLite in the documented file layout:
// 100,000 durable puts of their own would take a minute.
void fill(const std::string& env, long records) {
    sqlite3* db = nullptr;
    const std::string path = home().path() + "/" + env + ".db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return;
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS \"records\" (key BLOB "
                 "PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID; BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO \"records\" VALUES (?1, ?2)", -1, &insert, nullptr);
    const std::string value(80, 'v');
    for (long i = 0; i < records; ++i) {
        const std::string k = key(0, i);
        sqlite3_bind_blob(insert, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Iterates 100,000 records of about 100 bytes, decoding each.
void BM_Iterate100k(benchmark::State& state) {
    const long kRecords = 100000;
    fill("iterate", kRecords);
    auto connection = Durolith::createConnection(communicator(), "iterate");
    DurolithTest::StringMap map(connection, "records");
    if (map.size() != static_cast<std::size_t>(kRecords)) {
        state.SkipWithError("could not fill the environment");
        return;
    }
    for (auto _ : state) {
        long n = 0;
        std::size_t bytes = 0;
        for (const auto& [k, v] : map) {
            bytes += k.size() + v.size();
            ++n;
        }
        if (n != kRecords) state.SkipWithError("wrong record count");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Iterate100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// 100,000 connections to one environment, each with its map open, as the
// topics of a large service hold them; reports the resident memory they add.
void BM_Connections100k(benchmark::State& state) {
    const int kConnections = 100000;
    { DurolithTest::StringMap made(Durolith::createConnection(communicator(), "many"), "records"); }
    auto keep = Durolith::createConnection(communicator(), "many");
    double added = 0;
    for (auto _ : state) {
        const double before = residentBytes();
        std::vector<std::unique_ptr<DurolithTest::StringMap>> maps;
        maps.reserve(kConnections);
        for (int i = 0; i < kConnections; ++i) {
            maps.push_back(std::make_unique<DurolithTest::StringMap>(Durolith::createConnection(communicator(), "many"),
                                                                     "records", false));
        }
        added = residentBytes() - before;
    }
    state.counters["added_MiB"] = added / (1024.0 * 1024.0);
    state.counters["bytes_per_connection"] = added / kConnections;
}
BENCHMARK(BM_Connections100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
