// Feeds arbitrary bytes to the connection's frame splitter and to the
// decoders of requests, batches and replies, as a connection would: the
// input arrives in two pieces split at a position the input chooses. Every
// outcome must be a frame, a wait for more bytes, or a Zul::LocalException;
// never a crash, a hang or an allocation the header did not justify.
// Oneway requests that follow each other are gathered into runs as a
// connection gathers them, and each run is walked.
#include <Zul/Communicator.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/Proxy.h>

#include <cstddef>
#include <cstdint>

#include "../../platform/zul/src/runtime/Protocol.h"

namespace {

using namespace ZulInternal::Protocol;

constexpr std::size_t kMaxMessageSize = 64 * 1024;

Zul::RuntimeInstance* instance() {
    static Zul::CommunicatorPtr communicator = [] {
        Zul::InitOptions data;
        data.properties = Zul::createProperties();
        data.properties->setProperty("Zul.ThreadPool.Dispatch.Size", "1");
        data.properties->setProperty("Zul.ThreadPool.IO.Size", "1");
        return Zul::initialize(data);
    }();
    return communicator->instance();
}

// What one feed decodes: a oneway request that repeats the one before it
// in the same bytes joins its run, as on a connection.
struct Decoder {
    const Zul::Byte* begin;
    const Zul::Byte* end;
    RequestHeader last;
    bool haveLast = false;

    void onFrame(const FrameHeader& h, const Zul::Byte* body, std::size_t size) {
        switch (h.type) {
            case MessageType::Request: {
                const bool inFeed = body >= begin && body + size <= end;  // not a frame put together from two
                if (inFeed && haveLast && extendRequestRun(last, body, size)) {
                    std::size_t total = 0;
                    last.run.forEach([&](const Zul::Byte*, std::size_t n) { total += n; });
                    if (total > last.run.size) __builtin_trap();
                    break;
                }
                RequestHeader req;
                decodeRequest(body, size, req);
                // In-parameters often carry proxies.
                Zul::MarshalStream is(instance());
                is.bytes().assign(req.params, req.params + req.paramsSize);
                Zul::ObjectPrx prx;
                is.read(prx);
                haveLast = inFeed;
                if (inFeed) last = std::move(req);
                break;
            }
            case MessageType::BatchRequest: {
                RequestHeader req;  // each request in turn
                decodeBatch(body, size, [&]() -> RequestHeader& { return req; });
                haveLast = false;
                break;
            }
            case MessageType::Reply:
                decodeReply(body, size);
                haveLast = false;
                break;
            default:
                haveLast = false;
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = data[0] % size;
    FrameReader reader(kMaxMessageSize);
    try {
        const std::size_t first = split > 0 ? split - 1 : 0;
        Decoder one{data + 1, data + 1 + first, {}};
        reader.feed(data + 1, first,
                    [&](const FrameHeader& h, const Zul::Byte* body, std::size_t n) { one.onFrame(h, body, n); });
        if (split > 0) {
            Decoder two{data + split, data + size, {}};
            reader.feed(data + split, size - split,
                        [&](const FrameHeader& h, const Zul::Byte* body, std::size_t n) { two.onFrame(h, body, n); });
        }
    } catch (const Zul::LocalException&) {
        // A malformed frame: the connection would be closed.
    }
    return 0;
}
