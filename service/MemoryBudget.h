#pragma once

#include <Zul/Logger.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane {

class MemoryBudget;
using MemoryBudgetPtr = ZulUtil::Handle<MemoryBudget>;

// The one bound over the memory that the service holds for events it could
// not hand on yet: every delivery queue, every link's hold and the retained
// events together ("<Name>.Delivery.MemoryMax"). Made by the subscriber
// factory; each holder of such memory opens an Account on it and charges
// what it keeps.
//
// When a charge does not fit, the holder releases its own lock and calls
// makeRoom(): the budget asks the account that holds the most to give its
// memory back (a subscriber's queue fails and is emptied, so the
// subscriber is dropped; a link's hold drops its oldest events), one
// account at a time, until the charge fits or nothing more can be given
// back, and names the bound in a warning for each account it asks.
//
// Threads: any. Charging and releasing are lock-free; opening and closing
// an account and finding the largest take the budget's mutex, which is the
// innermost lock of the service (nothing else is taken while it is held).
// makeRoom() runs the accounts' give-back functions with no lock of the
// budget's held except its own reclaim lock.
class MemoryBudget : public ZulUtil::Shared {
public:
    // `boundName` is the property that sets `maxBytes`, for the warnings.
    MemoryBudget(std::size_t maxBytes, std::string boundName, Zul::LoggerPtr logger);
    ~MemoryBudget() override;

    std::size_t maxBytes() const noexcept { return maxBytes_; }
    // What all accounts hold now.
    std::size_t usedBytes() const noexcept { return used_.load(std::memory_order_relaxed); }
    // How many times an account was asked to give its memory back.
    std::size_t reclaimed() const noexcept { return reclaimed_.load(std::memory_order_relaxed); }

    // What holds memory charged to an Account: it names itself in the
    // budget's warning ("subscriber <identity>", "the hold of link
    // <topic>"), made only then, so that a holder keeps no copy of its
    // name, and gives memory back when asked. giveBackMemory() is called
    // by makeRoom() when the holder's account holds the most: it must
    // release what it can (at least part of what it charged), with no lock
    // of the budget held, and must not end the account. It may run on any
    // thread that calls makeRoom(), the holder's own included.
    class Holder {
    public:
        virtual std::string memoryHolderName() const = 0;
        virtual void giveBackMemory() = 0;

    protected:
        ~Holder() = default;
    };

    // One holder's share of the budget, owned by the holder and ended with
    // it (declare it as the holder's last member, so that it ends first and
    // no give-back runs on a holder half destroyed).
    class Account {
    public:
        // An account of `holder` in `budget`, open.
        Account(const MemoryBudgetPtr& budget, Holder& holder);
        // A closed account, for a holder that may have no budget.
        Account() noexcept = default;
        // Closes the account.
        ~Account() { close(); }
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // Opens a closed account. REQUIRES: !isOpen().
        void open(const MemoryBudgetPtr& budget, Holder& holder);
        // Releases what is still charged and leaves the budget; waits for
        // a give-back of this account running on another thread. Nothing
        // when closed.
        void close() noexcept;
        bool isOpen() const noexcept { return budget_ != nullptr; }

        // Charges `bytes` when they fit in the bound; false (nothing
        // charged) when they do not. Lock-free. REQUIRES: isOpen().
        bool tryCharge(std::size_t bytes) noexcept;
        // Gives back `bytes` charged before. Lock-free. REQUIRES: isOpen().
        void release(std::size_t bytes) noexcept;
        // What this account holds now.
        std::size_t charged() const noexcept { return charged_.load(std::memory_order_relaxed); }

        const MemoryBudgetPtr& budget() const noexcept { return budget_; }

    private:
        friend class MemoryBudget;
        MemoryBudgetPtr budget_;  // null while closed
        Holder* holder_ = nullptr;
        std::atomic<std::size_t> charged_{0};
        bool givingBack_ = false;  // guarded by the budget's mutex_
    };

    // Asks the accounts that hold the most, largest first and each at most
    // once, to give their memory back until `bytes` more fit or no account
    // holds anything. Returns whether they fit now. Blocks while another
    // thread makes room. REQUIRES: the caller holds no lock that a
    // give-back takes (a holder calls it with its own lock released).
    bool makeRoom(std::size_t bytes);

private:
    void open(Account* account);
    void close(Account* account);
    bool fits(std::size_t bytes) const noexcept;

    const std::size_t maxBytes_;
    const std::string boundName_;
    const Zul::LoggerPtr logger_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> reclaimed_{0};

    std::mutex reclaimMutex_;  // one makeRoom() at a time; outside mutex_
    std::mutex mutex_;         // guards accounts_ and every givingBack_
    std::condition_variable givenBack_;
    std::vector<Account*> accounts_;
};

}  // namespace Corvane
