#pragma once

#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>

namespace Corvane {

class Flushable;
using FlushablePtr = ZulUtil::Handle<Flushable>;

// What the flusher keeps: something whose batched requests the flush thread
// sends. The batched subscriber implements it; the shared count is virtual
// so that a subscriber that is also a flushable has one count.
class Flushable : public virtual ZulUtil::Shared {
public:
    // True once the flushable is no longer active.
    virtual bool inactive() const = 0;
    // True when `other` stands for the same registration as this one; the
    // flusher's remove drops every registered element equal to its argument.
    virtual bool equals(const Flushable& other) const = 0;
};

// Two null handles are equal; a null and a set handle are not; two set
// handles are equal when the first's equals() accepts the second.
bool flushableEqual(const FlushablePtr& registered, const FlushablePtr& given);

}  // namespace Corvane
