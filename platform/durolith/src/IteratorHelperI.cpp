/*
 * Walks a table in key order by reading batches of records from the environment and stepping
 * through each batch in memory. create and find read the first batch and build no iterator on an
 * empty one, so the position has a record to point at from the start. next moves within the batch
 * and scans again only when the batch runs out, so writes made between two scans can show up in
 * later batches.
 */
#include "IteratorHelperI.h"

#include <Durolith/Exception.h>

#include "MapHelperI.h"
#include "Names.h"

namespace Durolith {

namespace {

// The environment and table are reached through MapHelperI, so a helper of another class is
// refused here instead of being cast blindly.
const detail::MapHelperI& ours(const MapHelper& map) {
    const auto* helper = dynamic_cast<const detail::MapHelperI*>(&map);
    if (!helper) {
        throw DatabaseException(__FILE__, __LINE__,
                                "cannot iterate a map helper that Durolith::MapHelper::create "
                                "did not make");
    }
    return *helper;
}

}  // namespace

IteratorHelper::~IteratorHelper() = default;

IteratorHelper* IteratorHelper::create(const MapHelper& map) {
    const detail::MapHelperI& helper = ours(map);
    auto batch = std::make_shared<detail::IteratorHelperI::Batch>();
    bool exhausted = helper.environment()->scan(helper.table(), detail::Environment::From::First, nullptr, *batch);
    // An empty table raises an exception here, while find answers a missing key with nullptr.
    if (batch->empty()) {
        throw NotFoundException(__FILE__, __LINE__,
                                "database " + detail::printable(helper.getName()) + " of environment " +
                                    detail::printable(helper.environment()->name()) + " is empty");
    }
    return new detail::IteratorHelperI(helper.environment(), helper.table(), std::move(batch), exhausted);
}

IteratorHelper* IteratorHelper::find(const MapHelper& map, const Key& key) {
    const detail::MapHelperI& helper = ours(map);
    auto batch = std::make_shared<detail::IteratorHelperI::Batch>();
    bool exhausted = helper.environment()->scan(helper.table(), detail::Environment::From::AtOrAfter, &key, *batch);
    // The scan starts at the first key not below the one asked for, so the front record must be
    // compared. With one-byte keys 10 and 30 stored, a search for 20 gets a batch that begins at
    // 30 and returns nullptr.
    if (batch->empty() || batch->front().key != key) return nullptr;
    return new detail::IteratorHelperI(helper.environment(), helper.table(), std::move(batch), exhausted);
}

namespace detail {

IteratorHelperI::IteratorHelperI(std::shared_ptr<Environment> environment, Environment::Table& table,
                                 std::shared_ptr<const Batch> batch, bool exhausted)
    : environment_(std::move(environment)), table_(table), batch_(std::move(batch)), exhausted_(exhausted) {}

// The copy keeps the position; when either iterator moves on to a new batch it replaces only its
// own pointer, so the other is undisturbed.
IteratorHelper* IteratorHelperI::clone() const { return new IteratorHelperI(*this); }

void IteratorHelperI::get(const Key*& key, const Value*& value) const {
    const Record& record = (*batch_)[position_];
    key = &record.key;
    value = &record.value;
}

const Key* IteratorHelperI::get() const { return &(*batch_)[position_].key; }

bool IteratorHelperI::next() {
    if (position_ + 1 < batch_->size()) {
        ++position_;
        return true;
    }
    if (exhausted_) return false;
    // Read into a fresh vector, because clones may still use the old batch and the key passed to
    // the scan lives in it.
    auto batch = std::make_shared<Batch>();
    exhausted_ = environment_->scan(table_, Environment::From::After, &batch_->back().key, *batch);
    // A batch can end at its size limit without being known as the last, so an empty follow-up is
    // a normal end. The old batch and position stay, which keeps get() valid on the last record.
    if (batch->empty()) {
        exhausted_ = true;
        return false;
    }
    batch_ = std::move(batch);
    position_ = 0;
    return true;
}

}  // namespace detail
}  // namespace Durolith
