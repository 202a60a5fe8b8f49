/*
 * Keeps a shared byte count within a fixed bound and, when a charge does not fit, has the largest
 * holders give memory back. Accounts charge and release with atomics alone, changing the shared
 * total and their own share in two steps, so the two can differ for a moment. Room made is not
 * reserved: another thread may take it before the caller charges again.
 */
#include "MemoryBudget.h"

#include <algorithm>

namespace Corvane {

MemoryBudget::MemoryBudget(std::size_t maxBytes, std::string boundName, Zul::LoggerPtr logger)
    : maxBytes_(maxBytes), boundName_(std::move(boundName)), logger_(std::move(logger)) {}

MemoryBudget::~MemoryBudget() = default;

// Subtracts instead of adding so that nothing wraps around: with a bound of 100 and 80 used, 30
// more do not fit, as 80 > 70. The first test keeps the difference from going below zero.
bool MemoryBudget::fits(std::size_t bytes) const noexcept {
    const std::size_t used = used_.load(std::memory_order_relaxed);
    return bytes <= maxBytes_ && used <= maxBytes_ - bytes;
}

void MemoryBudget::open(Account* account) {
    std::lock_guard lock(mutex_);
    accounts_.push_back(account);
}

void MemoryBudget::close(Account* account) {
    std::unique_lock lock(mutex_);
    // Erasing the account earlier would let its holder be destroyed while makeRoom() still calls
    // it.
    givenBack_.wait(lock, [account] { return !account->givingBack_; });
    accounts_.erase(std::find(accounts_.begin(), accounts_.end(), account));
}

bool MemoryBudget::makeRoom(std::size_t bytes) {
    std::lock_guard reclaim(reclaimMutex_);
    // Each account is asked once per call: one that gave back less than
    // was needed is not asked again for the same charge.
    std::vector<const Account*> asked;
    while (!fits(bytes)) {
        Account* largest = nullptr;
        std::size_t held = 0;
        {
            std::lock_guard lock(mutex_);
            for (Account* account : accounts_) {
                const std::size_t charged = account->charged();
                // As held starts at 0, the strict comparison passes over accounts without a
                // charge.
                if (charged > held && std::find(asked.begin(), asked.end(), account) == asked.end()) {
                    largest = account;
                    held = charged;
                }
            }
            if (!largest) return false;
            // Set under the lock that chose the account, so close() cannot remove it before the
            // calls below.
            largest->givingBack_ = true;
        }
        asked.push_back(largest);
        reclaimed_.fetch_add(1, std::memory_order_relaxed);
        try {
            {
                Zul::Warning out(logger_);
                out << "the memory of undelivered events reached " << boundName_ << " = " << maxBytes_ / 1024
                    << " KiB (" << usedBytes() / 1024 << " KiB held): " << largest->holder_->memoryHolderName()
                    << " holds the most, " << held / 1024 << " KiB, and gives it up";
            }
            largest->holder_->giveBackMemory();
        } catch (...) {
            // A give-back that fails leaves its memory held; the next
            // largest is asked.
        }
        {
            std::lock_guard lock(mutex_);
            largest->givingBack_ = false;
        }
        givenBack_.notify_all();
    }
    return true;
}

MemoryBudget::Account::Account(const MemoryBudgetPtr& budget, Holder& holder) { open(budget, holder); }

void MemoryBudget::Account::open(const MemoryBudgetPtr& budget, Holder& holder) {
    budget_ = budget;
    holder_ = &holder;
    budget_->open(this);
}

void MemoryBudget::Account::close() noexcept {
    if (!budget_) return;
    budget_->close(this);
    // Takes off what the account still holds and leaves it at zero for a later open().
    budget_->used_.fetch_sub(charged_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    budget_ = nullptr;
    holder_ = nullptr;
}

bool MemoryBudget::Account::tryCharge(std::size_t bytes) noexcept {
    std::atomic<std::size_t>& used = budget_->used_;
    std::size_t now = used.load(std::memory_order_relaxed);
    do {
        // Tested on each round, because a failed exchange loads the current total into now.
        if (bytes > budget_->maxBytes_ || now > budget_->maxBytes_ - bytes) return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    charged_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

void MemoryBudget::Account::release(std::size_t bytes) noexcept {
    charged_.fetch_sub(bytes, std::memory_order_relaxed);
    budget_->used_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace Corvane
