// The engine's fatal error, the assertion routine and the verification switch.
#include "tembra/internal/common/verify.h"

namespace tembra::common {

void Panic(std::string message) { throw FatalError(std::move(message)); }

}  // namespace tembra::common
