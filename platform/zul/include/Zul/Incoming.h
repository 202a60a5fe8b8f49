#pragma once

#include <Zul/MarshalStream.h>

namespace ZulInternal {

// One request being dispatched: its in-parameters and the reply it builds.
// is() holds exactly the request's in-parameter bytes; what a dispatcher
// writes to os() becomes the reply's payload.
class Incoming {
public:
    explicit Incoming(Instance* instance) : is_(instance), os_(instance) {}
    MarshalStream& is() noexcept { return is_; }
    MarshalStream& os() noexcept { return os_; }

private:
    MarshalStream is_;
    MarshalStream os_;
};

}  // namespace ZulInternal
