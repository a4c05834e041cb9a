// The bucket header's text form.
#include "tembra/internal/common/bucket.h"

#include <fmt/format.h>

namespace tembra::common {

std::string InBucket::String() const { return fmt::format("<pgid={},seq={}>", root_, sequence_); }

}  // namespace tembra::common
