#pragma once

#include <Zul/LocalException.h>

#include <string>

namespace Corvane {

// A delivery proxy's queue could not take another event: its target has
// stopped taking them for longer than the queue bounds allow.
class QueueFullException : public Zul::LocalExceptionHelper<QueueFullException, Zul::LocalException> {
public:
    QueueFullException(const char* file, int line, std::string reason_)
        : Zul::LocalExceptionHelper<QueueFullException, Zul::LocalException>(file, line), reason(std::move(reason_)) {}
    std::string zul_name() const override { return "Corvane::QueueFullException"; }
    void print(std::ostream& out) const override;
    std::string reason;
};

}  // namespace Corvane
