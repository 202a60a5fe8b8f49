/*
 * Prints the exception as its type name and reason.
 */
#include "QueueFullException.h"

#include <ostream>

namespace Corvane {

void QueueFullException::print(std::ostream& out) const { out << zul_name() << ": " << reason; }

}  // namespace Corvane
