/*
 * Turns the configured message limit, once at construction, into a room for addressing and a limit
 * for events. The two checks then compare an encoded size with those stored numbers and throw,
 * with both sizes in the text, when it does not fit.
 */
#include "EventSizeBudget.h"

#include <Zul/LocalException.h>

#include <algorithm>

namespace Corvane {

namespace {

// A size as the encoding writes it: one byte below 255, else five.
std::size_t sizeBytes(std::size_t n) { return n < 255 ? 1 : 5; }
std::size_t stringBytes(const std::string& s) { return sizeBytes(s.size()) + s.size(); }

constexpr std::size_t kEncapsulationHeader = 6;  // size and encoding version

}  // namespace

EventSizeBudget::EventSizeBudget(const Zul::PropertiesPtr& properties) {
    constexpr int kMaxKiB = 1024 * 1024;
    // Zero or a negative setting counts as 1 KiB and the top is 1 GiB, so the product below stays
    // within 2^30.
    const int kib = std::clamp(properties->getIntProperty("Zul.MessageSizeMax", 1024), 1, kMaxKiB);
    messageSizeMax_ = static_cast<std::size_t>(kib) * 1024;
    addressRoom_ = std::min(kAddressRoom, messageSizeMax_ / 8);
    // With 1024 KiB this gives 1048576 - 1024 - 64 = 1047488 bytes; with 1 KiB, 1024 - 128 - 64 =
    // 832. Each reserve is at most an eighth, so the unsigned subtraction cannot wrap.
    eventLimit_ = messageSizeMax_ - addressRoom_ - std::min(kFrameRoom, messageSizeMax_ / 8);
}

std::size_t EventSizeBudget::addressSize(const Zul::ObjectPrx& proxy) {
    // Each string carries its own size: a 300-byte name takes 305 bytes, and an empty category
    // still takes one.
    const Zul::Identity id = proxy->zul_getIdentity();
    return stringBytes(id.name) + stringBytes(id.category) + stringBytes(proxy->zul_getFacet());
}

void EventSizeBudget::checkEvent(const Event& event) const {
    // The head is the operation, mode and context, encoded.
    const std::size_t size = event.deliveryHead().size() + kEncapsulationHeader + event.data().size();
    if (size <= eventLimit_) return;
    throw Zul::MemoryLimitException(
        __FILE__, __LINE__,
        "event of " + std::to_string(size) + " bytes refused: at most " + std::to_string(eventLimit_) +
            " bytes fit in Zul.MessageSizeMax (" + std::to_string(messageSizeMax_) +
            " bytes) beside the room kept for addressing the subscribers; send smaller events or raise "
            "Zul.MessageSizeMax on the service and its subscribers");
}

void EventSizeBudget::checkAddress(const Zul::ObjectPrx& proxy, const std::string& what) const {
    const std::size_t size = addressSize(proxy);
    if (size <= addressRoom_) return;
    throw Zul::UnknownLocalException(__FILE__, __LINE__,
                                     "the " + what + "'s identity and facet take " + std::to_string(size) +
                                         " bytes; at most " + std::to_string(addressRoom_) +
                                         " are allowed, so that every accepted event reaches it");
}

}  // namespace Corvane
