#pragma once

#include <ZulUtil/ZulUtilExport.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ZulUtil {

// A first-in first-out queue in one ring of slots that is allocated only
// when the first element comes (std::deque allocates a block as soon as it
// is made) and that grows by doubling. Taking elements out never frees;
// release() gives the ring back once the queue is empty, so a queue that
// went idle costs only its own few words while one in steady use allocates
// nothing per element.
//
// T must be default-constructible and movable: a slot holds a
// default-constructed T while unused, so that a taken element lets go of
// what it held at once. FirstCapacity, a power of two, is the ring's size
// when the first element comes: 1 for a queue that mostly holds one
// element for a short while (a connection's record of its first unwritten
// request), so that thousands of them allocate little. Not thread-safe:
// its owner's lock guards it.
template <typename T, std::uint32_t FirstCapacity = 4>
class RingQueue {
public:
    RingQueue() noexcept = default;
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    // Slots allocated; 0 before the first element and after release().
    std::size_t capacity() const noexcept { return capacity_; }

    // The i-th element from the front. REQUIRES: i < size().
    T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) & (capacity_ - 1)]; }
    const T& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) & (capacity_ - 1)]; }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == capacity_) grow();
        T& slot = slots_[(head_ + size_) & (capacity_ - 1)];
        slot = T(std::forward<Args>(args)...);
        ++size_;
        return slot;
    }
    void push_back(T value) { emplace_back(std::move(value)); }
    // Puts `value` before the front element.
    void push_front(T value) {
        if (size_ == capacity_) grow();
        head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
        slots_[head_] = std::move(value);
        ++size_;
    }

    // Takes out the front element. REQUIRES: !empty().
    void pop_front() {
        slots_[head_] = T();
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--size_ == 0) head_ = 0;
    }
    // Takes out the back element. REQUIRES: !empty().
    void pop_back() {
        back() = T();
        if (--size_ == 0) head_ = 0;
    }
    // Takes out the `n` front elements. REQUIRES: n <= size(). At once for
    // elements that hold nothing (a slot may then keep a stale value).
    void pop_front(std::size_t n) {
        if constexpr (std::is_trivially_destructible_v<T>) {
            if (n == 0) return;
            const auto k = static_cast<std::uint32_t>(n);
            size_ -= k;
            head_ = size_ == 0 ? 0 : (head_ + k) & (capacity_ - 1);
        } else {
            while (n-- > 0) pop_front();
        }
    }
    // Takes out every element; keeps the ring.
    void clear() { pop_front(size_); }
    // Frees the ring of an empty queue; nothing otherwise.
    void release() noexcept {
        if (size_ != 0) return;
        slots_.reset();
        capacity_ = 0;
        head_ = 0;
    }

private:
    static_assert(FirstCapacity > 0 && (FirstCapacity & (FirstCapacity - 1)) == 0,
                  "RingQueue: the first capacity is a power of two");
    static constexpr std::uint32_t kFirstCapacity = FirstCapacity;

    void grow() {
        if (capacity_ >= kMaxCapacity) throw std::length_error("RingQueue: more than 2^31 elements");
        const std::uint32_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        std::unique_ptr<T[]> slots(new T[capacity]);
        for (std::size_t i = 0; i < size_; ++i) slots[i] = std::move((*this)[i]);
        slots_ = std::move(slots);
        capacity_ = capacity;
        head_ = 0;
    }

    // Thirty-two-bit positions: a queue is kept by every subscriber and
    // connection, and 2^31 elements are more than any of them may hold.
    static constexpr std::uint32_t kMaxCapacity = std::uint32_t{1} << 31;

    std::unique_ptr<T[]> slots_;
    std::uint32_t capacity_ = 0;  // 0 or a power of two
    std::uint32_t head_ = 0;
    std::uint32_t size_ = 0;
};

}  // namespace ZulUtil
