// Test helpers for the engine's fatal error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tembra/internal/common/verify.h"

namespace tembra::testutil {

// The message of the FatalError that `f` raises, or "<none>" when it raises none.
template <typename F>
std::string PanicText(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const common::FatalError& e) {
    return e.what();
  }
  return "<none>";
}

// Expects `f` to raise a FatalError carrying exactly `message`.
template <typename F>
void ExpectFatal(F&& f, const std::string& message) {
  try {
    std::forward<F>(f)();
    ADD_FAILURE() << "no fatal error, expected: " << message;
  } catch (const common::FatalError& e) {
    EXPECT_EQ(e.what(), message);
  }
}

}  // namespace tembra::testutil
