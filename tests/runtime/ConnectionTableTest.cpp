// The table of outgoing connections by key: lookups after inserts and
// erasures in every order find exactly what is in it, through growth and
// through the backward shift that erasure does in a run of colliding
// entries (checked against std::map on the same steps).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>

#include "runtime/ConnectionTable.h"

namespace {

struct Entry {
    explicit Entry(std::string k) : text(std::move(k)) {}
    std::string_view key() const noexcept { return text; }
    void incRef() noexcept { ++refs; }
    void decRef() noexcept {
        if (--refs == 0) delete this;
    }
    std::string text;
    std::atomic<int> refs{0};
};
using Table = ZulInternal::ConnectionTable<Entry>;
using Ptr = Table::Ptr;

std::string keyOf(int i) { return "tcp://127.0.0.1:" + std::to_string(20000 + i); }

// Every key of `model` is found as its entry, and `absent` keys are not.
void expectSame(const Table& table, const std::map<std::string, Ptr>& model, int keys) {
    ASSERT_EQ(table.size(), model.size());
    for (int i = 0; i < keys; ++i) {
        const auto p = model.find(keyOf(i));
        Entry* found = table.find(keyOf(i));
        if (p == model.end()) {
            EXPECT_EQ(found, nullptr) << keyOf(i);
        } else {
            EXPECT_EQ(found, p->second.get()) << keyOf(i);
        }
    }
    EXPECT_EQ(table.all().size(), model.size());
}

TEST(ConnectionTableTest, RandomInsertsAndErasuresMatchAMap) {
    // Few keys on a small table (many collisions, runs that wrap around its
    // end) and many (growth while entries come and go).
    for (const int keys : {12, 40, 700}) {
        SCOPED_TRACE(keys);
        Table table;
        std::map<std::string, Ptr> model;
        std::mt19937 rng(static_cast<unsigned>(keys));
        for (int step = 0; step < 20 * keys; ++step) {
            const std::string key = keyOf(static_cast<int>(rng() % static_cast<unsigned>(keys)));
            const auto p = model.find(key);
            if (p == model.end()) {
                Ptr entry(new Entry(key));
                table.insert(entry);
                model.emplace(key, entry);
            } else {
                EXPECT_EQ(table.erase(p->second.get()), p->second);
                model.erase(p);
            }
            if (step % 7 == 0) expectSame(table, model, keys);
        }
        expectSame(table, model, keys);
    }
}

TEST(ConnectionTableTest, EraseTakesOnlyTheEntryEnteredUnderItsKey) {
    Table table;
    Ptr entered(new Entry(keyOf(1)));
    Ptr other(new Entry(keyOf(1)));  // same key, not in the table (a closed connection's successor)
    table.insert(entered);
    EXPECT_FALSE(table.erase(other.get()));
    EXPECT_EQ(table.find(keyOf(1)), entered.get());
    EXPECT_EQ(table.erase(entered.get()), entered);
    EXPECT_EQ(table.find(keyOf(1)), nullptr);
    EXPECT_FALSE(table.erase(entered.get()));
}

TEST(ConnectionTableTest, TakeAllHandsOverEveryHandleAndEmpties) {
    Table table;
    Ptr kept(new Entry(keyOf(0)));
    table.insert(kept);
    for (int i = 1; i < 30; ++i) table.insert(Ptr(new Entry(keyOf(i))));
    std::vector<Ptr> out;
    table.takeAll(out);
    EXPECT_EQ(out.size(), 30u);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(keyOf(0)), nullptr);
    EXPECT_EQ(kept->refs.load(), 2);  // ours and the one handed over
    out.clear();
    EXPECT_EQ(kept->refs.load(), 1);
    table.insert(kept);  // usable again
    EXPECT_EQ(table.find(keyOf(0)), kept.get());
}

}  // namespace
