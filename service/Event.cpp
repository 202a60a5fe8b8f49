#include "Event.h"

#include <Zul/Proxy.h>

#include <cctype>
#include <limits>

namespace Corvane {

Event::Event(bool forwarded_, std::int32_t cost_, std::string op_, Zul::OperationMode mode_, Zul::ByteSeq data_,
             Zul::Context context_)
    : forwarded(forwarded_),
      cost(cost_),
      op(std::move(op_)),
      mode(mode_),
      data(std::move(data_)),
      context(std::move(context_)) {
    headSize_ = Zul::encodedRequestHeadSize(op, context);
    if (headSize_ <= sizeof headInline_) {
        Zul::writeRequestHead(headInline_, op, Zul::OperationMode::Idempotent, context);
    } else {
        Zul::encodeRequestHead(headLong_, op, Zul::OperationMode::Idempotent, context);
    }
}

std::int32_t parseCost(std::string_view text) noexcept {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();

    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude, but stop growing it once it is past the
    // range: later digits cannot bring it back.
    std::int64_t magnitude = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (magnitude <= kMax + 1) magnitude = magnitude * 10 + (text[i] - '0');
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > kMax) return static_cast<std::int32_t>(kMax);
    if (value < kMin) return static_cast<std::int32_t>(kMin);
    return static_cast<std::int32_t>(value);
}

std::int32_t costFromContext(const Zul::Context& context) {
    static const std::string key(kCostContextKey);
    auto p = context.find(key);
    return p == context.end() ? 0 : parseCost(p->second);
}

}  // namespace Corvane
