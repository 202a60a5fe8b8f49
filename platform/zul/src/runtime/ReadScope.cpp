#include <Zul/ReadScope.h>

#include "runtime/Instance.h"
#include "runtime/WriteCork.h"

namespace Zul {

bool ReadScope::active() noexcept { return ZulInternal::WriteCork::active(); }

int ReadScope::reactor() noexcept { return ZulInternal::Instance::reactorOfThisThread(); }

void ReadScope::atEnd(std::function<void()> task) { ZulInternal::WriteCork::atEnd(std::move(task)); }

void ReadScope::writeHeld() { ZulInternal::WriteCork::writeHeld(); }

void ReadScope::post(int index, std::function<void()> task) {
    ZulInternal::Instance::ofThisIoThread()->postToReactor(index, std::move(task));
}

}  // namespace Zul
