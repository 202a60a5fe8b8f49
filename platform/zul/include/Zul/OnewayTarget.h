#pragma once

#include <Zul/Config.h>
#include <Zul/Identity.h>
#include <Zul/ObjectAdapter.h>  // before Proxy.h, which uses the adapter type
#include <Zul/Proxy.h>
#include <Zul/UnsentNotice.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Shared.h>
#include <ZulUtil/SmallMutex.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace Zul {

// The way to one object for a sender that only ever sends it oneway
// requests over TCP or TLS, kept small for senders that hold thousands of
// them (the event service keeps one per subscriber): the connection and,
// in one block, the target as a request encodes it (identity and facet)
// and the endpoints as text. A oneway proxy holds a reference, its
// endpoints, its encoded target and a delegate in five blocks for the
// same.
//
// It sends as ObjectProxy::zul_trySend sends an EncodedRequest through a
// oneway proxy: the connection is looked for (and made in the background)
// on the first send, a failed one is forgotten, and a request that cannot
// have left is tried once more at once on a fresh connection.
//
// Threads: any; trySend() of one target from one thread at a time or
// several, as the proxy allows. The lock is held while the connection is
// looked for, never while a request is sent.
class ZUL_API OnewayTarget {
public:
    // True when `proxy` can be sent to through a OnewayTarget: its form is
    // oneway and it has a TCP or TLS endpoint.
    static bool fits(const ObjectPrx& proxy);

    // The target of `proxy`, which fits(); no connection is made yet.
    explicit OnewayTarget(const ObjectPrx& proxy);
    ~OnewayTarget();
    OnewayTarget(const OnewayTarget&) = delete;
    OnewayTarget& operator=(const OnewayTarget&) = delete;

    // Never-waiting send of `request` to the target, as
    // ObjectProxy::zul_trySend(request, onSpace, unsent) with a oneway
    // proxy: false when the connection's buffer is full (`onSpace` is
    // then called once it has room or failed); failures raised as the
    // proxy raises them.
    bool trySend(const EncodedRequest& request, const std::function<void()>& onSpace, UnsentNotice* unsent = nullptr);

    // The reactor whose I/O thread writes the connection, as
    // ObjectProxy::zul_reactor says; -1 without a connection or off the
    // runtime's I/O threads. Never connects.
    int reactor() const;

    // The object's identity (decoded from the encoded target).
    Identity identity() const;
    // A oneway proxy to the same object at the same endpoints (made anew
    // on each call: for descriptions and diagnostics, not for sending).
    ObjectPrx proxy() const;

    // What makes two targets the same: the encoded target followed by the
    // endpoints' text; two proxies that differ only in their context or
    // invocation timeout (which a oneway request of an EncodedRequest does
    // not use) give the same key.
    std::span<const Byte> key() const noexcept { return {bytes_.get() + kSizesBytes, sizeAt(1)}; }
    // The key a OnewayTarget of `proxy` would have (proxy fits()).
    static std::string keyOf(const ObjectPrx& proxy);

private:
    // The block starts with the sizes of the encoded target and of the key
    // (two 32-bit words), then holds the key.
    static constexpr std::size_t kSizesBytes = 2 * sizeof(std::uint32_t);
    std::uint32_t sizeAt(std::size_t index) const noexcept {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes_.get() + index * sizeof(size), sizeof(size));
        return size;
    }
    std::span<const Byte> encodedTarget() const noexcept { return {bytes_.get() + kSizesBytes, sizeAt(0)}; }
    std::string endpointsText() const;
    // The connection to send on, looked for when there is none.
    ConnectionPtr connection();
    void forgetConnection(const ConnectionPtr& failed) noexcept;

    ZulUtil::Handle<ZulUtil::Shared> runtime_;  // the runtime that made the proxy
    mutable ZulUtil::SmallMutex mutex_;
    // The sizes, then the key: the encoded target followed by the
    // endpoints' text (with their timeouts).
    std::unique_ptr<Byte[]> bytes_;
    ConnectionPtr connection_;  // guarded by mutex_; null until the first send and after a failure
};

}  // namespace Zul
