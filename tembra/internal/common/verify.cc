// The verification switch.
#include "tembra/internal/common/verify.h"

#include <cctype>
#include <cstdlib>

namespace tembra::common {

// Reads the environment on each call and matches the requested kind against it without regard to
// letter case.
std::string getEnvVerify() {
  // The view covers a whole literal, so data() ends in the zero that getenv needs.
  const char* v = std::getenv(ENV_VERIFY.data());
  std::string out = v ? v : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsVerificationEnabled(VerificationType kind) {
  const std::string env = getEnvVerify();
  if (env == ENV_VERIFY_ALL) return true;
  // Equal sizes rule out prefixes and keep kind[i] in range below.
  if (env.size() != kind.size()) return false;
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i] != std::tolower(static_cast<unsigned char>(kind[i]))) return false;
  }
  return true;
}

}  // namespace tembra::common
