// Settings that only the test build of the tool (`orvane-tool-test`) reads
// from the environment, so that the black-box tests can shorten bounds and
// move fixed paths. The shipped `orvane-tool` links the variant that reads
// nothing: no environment of root's can cut a bound or point the tool at
// another program.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvane {

// The environment variable through which tests shorten every bound of an
// external program: a positive decimal number of milliseconds.
inline constexpr const char* kTestTimeoutVariable = "ORVANE_TEST_COMMAND_TIMEOUT_MS";

// The environment variable through which tests name the client that `cert`
// takes when none is on the search path, in place of /usr/local/bin/lego.
inline constexpr const char* kTestInstalledLegoVariable = "ORVANE_TEST_INSTALLED_LEGO";

// In the test build, the value of kTestTimeoutVariable when it is a positive
// decimal number; otherwise, and always in the shipped build, nothing.
std::optional<std::chrono::milliseconds> testCommandBound();

// In the test build, the value of kTestInstalledLegoVariable when it is set
// and not empty; otherwise, and always in the shipped build, nothing.
std::optional<std::string> testInstalledLego();

}  // namespace orvane
