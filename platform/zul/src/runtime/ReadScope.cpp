/*
 * Forwards to static functions of the runtime that take no object, so what a call acts on follows
 * from the thread that makes it.
 */
#include <Zul/ReadScope.h>

#include "runtime/Connection.h"
#include "runtime/Instance.h"
#include "runtime/WriteCork.h"

namespace Zul {

bool ReadScope::active() noexcept { return ZulInternal::WriteCork::active(); }

int ReadScope::reactor() noexcept { return ZulInternal::Instance::reactorOfThisThread(); }

void ReadScope::atEnd(std::function<void()> task) { ZulInternal::WriteCork::atEnd(std::move(task)); }

void ReadScope::writeHeld() { ZulInternal::WriteCork::writeHeld(); }

void ReadScope::limitNextRead(std::size_t bytes) noexcept {
    // Outside a connection's read there is nothing to limit, and the call does nothing.
    if (ZulInternal::ConnectionI* reading = ZulInternal::ConnectionI::readingOnThisThread()) {
        reading->limitNextRead(bytes);
    }
}

void ReadScope::post(int index, std::function<void()> task) {
    ZulInternal::Instance::ofThisIoThread()->postToReactor(index, std::move(task));
}

}  // namespace Zul
