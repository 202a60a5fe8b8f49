#pragma once

#include <ZulUtil/Handle.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace ZulInternal {

// The outgoing connections of an Instance by their key (`T::key()`, a
// ConnectionI's): one flat table of handles, open addressing with linear
// probing, at most half full. An entry costs the table one or two slots of
// eight bytes and no block of its own, where a tree or a chained hash map
// gives each entry a node and a copy or view of the key: a service that
// holds thousands of subscribers' connections pays that per subscriber.
//
// Not thread-safe: the Instance's mutex guards it.
template <typename T>
class ConnectionTable {
public:
    using Ptr = ZulUtil::Handle<T>;

    // The entry with `key`, null when there is none.
    T* find(std::string_view key) const noexcept {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(key);; i = next(i)) {
            T* entry = slots_[i].get();
            if (entry == nullptr) return nullptr;
            if (entry->key() == key) return entry;
        }
    }

    // Enters `entry`, whose key is not in the table.
    void insert(Ptr entry) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        place(std::move(entry));
        ++size_;
    }

    // Takes `entry` out when it is the one entered under its key, and hands
    // its handle over (null when it was not there).
    Ptr erase(const T* entry) noexcept {
        if (size_ == 0) return {};
        std::size_t i = home(entry->key());
        while (slots_[i] && slots_[i].get() != entry) i = next(i);
        if (!slots_[i]) return {};
        Ptr taken = std::move(slots_[i]);
        --size_;
        // Backward shift: each entry after the hole that may move into it
        // (its home is not between the hole and itself) does, so that every
        // lookup still finds its entry before an empty slot.
        std::size_t hole = i;
        for (std::size_t j = next(i); slots_[j]; j = next(j)) {
            const std::size_t h = home(slots_[j]->key());
            const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
            if (!stays) {
                slots_[hole] = std::move(slots_[j]);
                hole = j;
            }
        }
        return taken;
    }

    std::size_t size() const noexcept { return size_; }

    // Handles to all entries, in no particular order.
    std::vector<Ptr> all() const {
        std::vector<Ptr> out;
        out.reserve(size_);
        for (const auto& entry : slots_) {
            if (entry) out.push_back(entry);
        }
        return out;
    }

    // Empties the table into `out` (whose handles the caller releases after
    // its lock).
    void takeAll(std::vector<Ptr>& out) {
        out.reserve(out.size() + size_);
        for (auto& entry : slots_) {
            if (entry) out.push_back(std::move(entry));
        }
        std::vector<Ptr>().swap(slots_);
        size_ = 0;
    }

private:
    std::size_t home(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key) & (slots_.size() - 1);
    }
    std::size_t next(std::size_t i) const noexcept { return (i + 1) & (slots_.size() - 1); }

    void place(Ptr entry) {
        std::size_t i = home(entry->key());
        while (slots_[i]) i = next(i);
        slots_[i] = std::move(entry);
    }

    void grow() {
        std::vector<Ptr> old(slots_.empty() ? 16 : 2 * slots_.size());
        old.swap(slots_);
        for (auto& entry : old) {
            if (entry) place(std::move(entry));
        }
    }

    std::vector<Ptr> slots_;  // empty, or a power of two of them
    std::size_t size_ = 0;
};

}  // namespace ZulInternal
