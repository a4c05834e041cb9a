// The settings of the test build; compiled twice, with ORVANE_TEST_BUILD for
// `orvane-tool-test` and the tests, without it for `orvane-tool`.
#include "tools/orvane-tool/test_hooks.h"

#include <cerrno>
#include <cstdlib>

namespace orvane {

#ifdef ORVANE_TEST_BUILD

std::optional<std::chrono::milliseconds> testCommandBound() {
  const char* text = std::getenv(kTestTimeoutVariable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::optional<std::string> testInstalledLego() {
  const char* path = std::getenv(kTestInstalledLegoVariable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

#else

std::optional<std::chrono::milliseconds> testCommandBound() { return std::nullopt; }

std::optional<std::string> testInstalledLego() { return std::nullopt; }

#endif

}  // namespace orvane
