#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace Corvane {

class OnewayDeliveryQueue;

// The subscriber factory's oneway delivery queues by their keys: a chained
// hash table whose chains run through the queues themselves (each queue's
// nextInTable), so that an entry costs its queue one pointer and the table
// one bucket, not a node of its own (a service holds a queue per idle
// subscriber). Holds no handles. Not thread-safe: the factory's mutex
// guards it and the queues' nextInTable.
class OnewayQueueTable {
public:
    // The queue with `key`, or null.
    OnewayDeliveryQueue* find(std::string_view key) const noexcept;
    // REQUIRES: no queue with the same key is in the table.
    void insert(OnewayDeliveryQueue* queue);
    // Takes `queue` out; nothing when it is not in the table.
    void erase(OnewayDeliveryQueue* queue) noexcept;
    std::size_t size() const noexcept { return size_; }

    // Calls `f` with every queue.
    template <typename F>
    void forEach(F f) const;

private:
    std::size_t bucketOf(std::string_view key) const noexcept;
    // Spreads the queues over `buckets` buckets (a power of two).
    void rehash(std::size_t buckets);

    std::vector<OnewayDeliveryQueue*> buckets_;  // empty until the first queue
    std::size_t size_ = 0;
};

}  // namespace Corvane

#include "OnewayDeliveryQueue.h"

namespace Corvane {

template <typename F>
void OnewayQueueTable::forEach(F f) const {
    for (OnewayDeliveryQueue* q : buckets_) {
        for (; q != nullptr; q = q->nextInTable) f(q);
    }
}

}  // namespace Corvane
