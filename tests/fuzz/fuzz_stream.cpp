// Feeds arbitrary bytes to the marshalling stream's readers and to the
// identity parser. Whatever the bytes, a reader either succeeds or raises
// one of the middleware's exceptions; it never reads outside the buffer and
// never allocates from a size it has not checked.
#include <Zul/Identity.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>
#include <Zul/UserException.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Zul::MarshalStream;

// A registered user exception, so that known exceptions are read member by
// member and unknown ones are skipped.
class FuzzFailure : public Zul::UserException {
public:
    std::string zul_id() const override { return "::Fuzz::Failure"; }
    std::unique_ptr<ZulUtil::Exception> clone() const override { return std::make_unique<FuzzFailure>(*this); }
    [[noreturn]] void raise() const override { throw *this; }
    void writeMembers(MarshalStream& os) const override {
        os.write(code);
        os.write(names);
    }
    void readMembers(MarshalStream& is) override {
        is.read(code);
        is.read(names);
    }
    std::int32_t code = 0;
    std::map<std::string, std::vector<std::string>> names;
};

const bool kRegistered = [] {
    Zul::registerUserExceptionFactory("::Fuzz::Failure", [] { return std::make_unique<FuzzFailure>(); });
    return true;
}();

// Runs one read, chosen by `op`, on the stream.
void readOne(MarshalStream& s, std::uint8_t op) {
    switch (op % 20) {
        case 0: {
            bool v;
            s.read(v);
            break;
        }
        case 1: {
            Zul::Byte v;
            s.read(v);
            break;
        }
        case 2: {
            std::int16_t v;
            s.read(v);
            break;
        }
        case 3: {
            std::int32_t v;
            s.read(v);
            break;
        }
        case 4: {
            std::int64_t v;
            s.read(v);
            break;
        }
        case 5: {
            double v;
            s.read(v);
            float f;
            s.read(f);
            break;
        }
        case 6: {
            s.readSize();
            break;
        }
        case 7: {
            std::string v;
            s.read(v);
            break;
        }
        case 8: {
            Zul::ByteSeq v;
            s.read(v);
            break;
        }
        case 9: {
            std::vector<std::string> v;
            s.read(v);
            break;
        }
        case 10: {
            std::vector<std::int64_t> v;
            s.read(v);
            break;
        }
        case 11: {
            std::map<std::string, std::string> v;
            s.read(v);
            break;
        }
        case 12: {
            std::map<std::int32_t, std::vector<Zul::Identity>> v;
            s.read(v);
            break;
        }
        case 13: {
            Zul::Identity v;
            s.read(v);
            break;
        }
        case 14: {
            Zul::OperationMode v;
            s.read(v);
            break;
        }
        case 15: {
            s.beginReadEncapsulation();
            s.readEncapsulationSize();
            break;
        }
        case 16: {
            s.endReadEncapsulation();
            break;
        }
        case 17: {
            s.skipEncapsulation();
            break;
        }
        case 18: {
            s.raiseUserException();
            break;
        }
        case 19: {
            s.readCheckedSize(op / 20 + 1);
            break;
        }
    }
}

void fuzzStream(const std::uint8_t* data, std::size_t size) {
    // The first bytes choose the reads; the rest is what they read.
    if (size == 0) return;
    const std::size_t ops = std::min<std::size_t>(data[0] % 16 + 1, size - 1);
    MarshalStream s;
    s.bytes().assign(data + 1 + ops, data + size);
    for (std::size_t k = 0; k < ops; ++k) {
        try {
            readOne(s, data[1 + k]);
        } catch (const Zul::LocalException&) {
            // Rejected input: the stream stays usable for the next read.
        } catch (const Zul::UserException&) {
        }
        if (s.pos() > s.size()) std::abort();
    }
}

void fuzzIdentity(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Zul::Identity id;
    try {
        id = Zul::stringToIdentity(text);
    } catch (const Zul::IdentityParseException&) {
        return;
    }
    // Whatever parsed must come back the same through its own text.
    if (Zul::stringToIdentity(Zul::identityToString(id)) != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kRegistered) std::abort();
    fuzzStream(data, size);
    fuzzIdentity(data, size);
    return 0;
}
