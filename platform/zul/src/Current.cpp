/*
 * Defines Current's constructors, destructor and assignments out of line, with ObjectAdapter and
 * Connection complete through the second include.
 */
#include <Zul/Current.h>
#include <Zul/ObjectAdapter.h>

namespace Zul {

Current::Current() = default;
Current::~Current() = default;
Current::Current(const Current& other) = default;
Current::Current(Current&& other) noexcept = default;
Current& Current::operator=(const Current& other) = default;
Current& Current::operator=(Current&& other) noexcept = default;

}  // namespace Zul
