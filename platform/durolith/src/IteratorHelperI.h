#pragma once

#include <Durolith/IteratorHelper.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "Environment.h"

namespace Durolith::detail {

// The IteratorHelper of this component: a batch of records read in one short
// read transaction and a position in it; the next batch is read after the
// last key of the current one. Clones share the (immutable) batch. Used by
// one thread at a time.
class IteratorHelperI : public IteratorHelper {
public:
    using Batch = std::vector<Record>;

    IteratorHelperI(std::shared_ptr<Environment> environment, Environment::Table& table,
                    std::shared_ptr<const Batch> batch, bool exhausted);

    IteratorHelper* clone() const override;
    void get(const Key*& key, const Value*& value) const override;
    const Key* get() const override;
    bool next() override;

private:
    IteratorHelperI(const IteratorHelperI&) = default;

    std::shared_ptr<Environment> environment_;
    Environment::Table& table_;
    std::shared_ptr<const Batch> batch_;  // never empty
    std::size_t position_ = 0;
    bool exhausted_;  // the batch holds the last record of the table
};

}  // namespace Durolith::detail
