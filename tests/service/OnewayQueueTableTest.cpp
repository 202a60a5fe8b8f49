// The factory's table of oneway delivery queues: every queue is found by
// its key while the table grows, as queues leave from the middle of
// chains, and while it shrinks again.
#include <Zul/Zul.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OnewayDeliveryQueue.h"
#include "OnewayQueueTable.h"

using namespace Corvane;

TEST(OnewayQueueTableTest, FindsEveryQueueByItsKeyAsTheTableGrowsAndShrinks) {
    Zul::InitOptions options;
    options.properties = Zul::createProperties();
    const Zul::CommunicatorPtr communicator = Zul::initialize(options);
    const auto settings = SharedDeliverySettingsPtr(new SharedDeliverySettings(DeliverySettings()));
    // Keys that differ in the identity, the facet and the endpoint.
    std::vector<OnewayDeliveryQueuePtr> queues;
    for (int k = 0; k < 300; ++k) {
        const std::string text = "s" + std::to_string(k % 100) + (k % 3 == 1 ? "#f" : "") +
                                 " @ tcp://127.0.0.1:" + std::to_string(4000 + k / 100 * 3 + k % 3);
        queues.push_back(new OnewayDeliveryQueue(communicator->stringToProxy(text)->zul_oneway(), settings, nullptr));
    }
    OnewayQueueTable table;
    EXPECT_EQ(table.find(queues[0]->key()), nullptr);
    for (const auto& q : queues) table.insert(q.get());
    EXPECT_EQ(table.size(), queues.size());
    for (const auto& q : queues) EXPECT_EQ(table.find(q->key()), q.get()) << q->key();

    // Every other one leaves, and one not in the table changes nothing.
    for (std::size_t k = 0; k < queues.size(); k += 2) table.erase(queues[k].get());
    table.erase(queues[0].get());
    EXPECT_EQ(table.size(), queues.size() / 2);
    std::size_t visited = 0;
    table.forEach([&](OnewayDeliveryQueue*) { ++visited; });
    EXPECT_EQ(visited, queues.size() / 2);
    for (std::size_t k = 0; k < queues.size(); ++k) {
        EXPECT_EQ(table.find(queues[k]->key()), k % 2 == 0 ? nullptr : queues[k].get()) << k;
    }

    // Down to a few (the buckets shrink on the way), then empty, then used again.
    for (std::size_t k = 1; k + 6 < queues.size(); k += 2) table.erase(queues[k].get());
    for (std::size_t k = queues.size() - 5; k < queues.size(); k += 2) {
        EXPECT_EQ(table.find(queues[k]->key()), queues[k].get()) << k;
    }
    for (std::size_t k = queues.size() - 5; k < queues.size(); k += 2) table.erase(queues[k].get());
    EXPECT_EQ(table.size(), 0u);
    table.insert(queues[7].get());
    EXPECT_EQ(table.find(queues[7]->key()), queues[7].get());
    communicator->destroy();
}
