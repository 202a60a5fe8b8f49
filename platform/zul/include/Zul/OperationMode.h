#pragma once

#include <Zul/ZulExport.h>

#include <cstdint>
#include <iosfwd>

namespace Zul {

// How an operation may be treated by the runtime: a Normal operation is
// never repeated once it may have reached its target; a Nonmutating or
// Idempotent one may be, since doing it twice is the same as doing it once.
enum class OperationMode : std::uint8_t { Normal = 0, Nonmutating = 1, Idempotent = 2 };

// "Normal", "Nonmutating" or "Idempotent".
ZUL_API const char* operationModeToString(OperationMode mode) noexcept;
ZUL_API std::ostream& operator<<(std::ostream& out, OperationMode mode);

}  // namespace Zul
