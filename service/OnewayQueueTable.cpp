#include "OnewayQueueTable.h"

#include <functional>
#include <utility>

namespace Corvane {

namespace {
// The buckets of a table that holds a queue; the table doubles them once
// it holds more queues than buckets and halves them once it holds fewer
// than a quarter.
constexpr std::size_t kFirstBuckets = 16;
}  // namespace

std::size_t OnewayQueueTable::bucketOf(std::string_view key) const noexcept {
    return std::hash<std::string_view>()(key) & (buckets_.size() - 1);
}

OnewayDeliveryQueue* OnewayQueueTable::find(std::string_view key) const noexcept {
    if (buckets_.empty()) return nullptr;
    for (OnewayDeliveryQueue* q = buckets_[bucketOf(key)]; q != nullptr; q = q->nextInTable) {
        if (q->key() == key) return q;
    }
    return nullptr;
}

void OnewayQueueTable::insert(OnewayDeliveryQueue* queue) {
    if (buckets_.empty()) {
        rehash(kFirstBuckets);
    } else if (size_ + 1 > buckets_.size()) {
        rehash(buckets_.size() * 2);
    }
    OnewayDeliveryQueue*& head = buckets_[bucketOf(queue->key())];
    queue->nextInTable = head;
    head = queue;
    ++size_;
}

void OnewayQueueTable::erase(OnewayDeliveryQueue* queue) noexcept {
    if (buckets_.empty()) return;
    for (OnewayDeliveryQueue** link = &buckets_[bucketOf(queue->key())]; *link != nullptr;
         link = &(*link)->nextInTable) {
        if (*link != queue) continue;
        *link = queue->nextInTable;
        queue->nextInTable = nullptr;
        --size_;
        if (size_ == 0) {
            buckets_ = {};
        } else if (buckets_.size() > kFirstBuckets && size_ < buckets_.size() / 4) {
            try {
                rehash(buckets_.size() / 2);
            } catch (...) {
                // Out of memory for the smaller buckets: the larger ones stay.
            }
        }
        return;
    }
}

void OnewayQueueTable::rehash(std::size_t buckets) {
    std::vector<OnewayDeliveryQueue*> old(buckets, nullptr);
    old.swap(buckets_);
    for (OnewayDeliveryQueue* q : old) {
        while (q != nullptr) {
            OnewayDeliveryQueue* next = q->nextInTable;
            OnewayDeliveryQueue*& head = buckets_[bucketOf(q->key())];
            q->nextInTable = head;
            head = q;
            q = next;
        }
    }
}

}  // namespace Corvane
