#include <Zul/OperationMode.h>

#include <ostream>

namespace Zul {

const char* operationModeToString(OperationMode mode) noexcept {
    switch (mode) {
        case OperationMode::Normal:
            return "Normal";
        case OperationMode::Nonmutating:
            return "Nonmutating";
        case OperationMode::Idempotent:
            return "Idempotent";
    }
    // Only a value cast from a number outside the enumeration gets here.
    return "InvalidOperationMode";
}

std::ostream& operator<<(std::ostream& out, OperationMode mode) { return out << operationModeToString(mode); }

}  // namespace Zul
