// Registers the checksums of the public interfaces, computed by the build
// from Corvane.zdl, when the library is loaded.
#include <Zul/UserException.h>

#include <string>

#include "CorvaneChecksums.h"

namespace Corvane {
namespace {

struct ChecksumRegistration {
    ChecksumRegistration() {
        for (const auto& [typeId, checksum] : kInterfaceChecksums) {
            Zul::registerInterfaceChecksum(std::string(typeId), std::string(checksum));
        }
    }
};
const ChecksumRegistration kRegistration;

}  // namespace
}  // namespace Corvane
