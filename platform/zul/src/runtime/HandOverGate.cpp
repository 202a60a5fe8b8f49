#include "runtime/HandOverGate.h"

#include <utility>

namespace ZulInternal {

namespace {
thread_local HandOverReadScope* tHandOverScope = nullptr;
}  // namespace

HandOverReadScope::HandOverReadScope() noexcept : outer_(std::exchange(tHandOverScope, this)) {}

HandOverReadScope::~HandOverReadScope() {
    tHandOverScope = outer_;
    if (read_) read_->finished();
}

HandOverReadScope* HandOverReadScope::current() noexcept { return tHandOverScope; }

}  // namespace ZulInternal
