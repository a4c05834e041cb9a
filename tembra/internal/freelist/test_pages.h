// Page buffers and environment switches for the free-list tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tembra/internal/common/page.h"
#include "tembra/internal/common/verify.h"

namespace tembra::freelist::testing {

// The message of the FatalError `fn` raises, or "<no panic>".
inline std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::FatalError& e) {
    return e.what();
  }
  return "<no panic>";
}

// A zeroed, 8-byte aligned buffer of `bytes` bytes with a page view over it.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t bytes, common::Pgid id = 0, std::uint16_t flags = 0)
      : words_((bytes + 7) / 8, 0) {
    page().SetId(id);
    page().SetFlags(flags);
  }
  common::Page page() { return common::Page(reinterpret_cast<char*>(words_.data())); }
  char* data() { return reinterpret_cast<char*>(words_.data()); }

  template <typename T>
  T load(std::size_t offset) {
    return common::LoadAt<T>(data() + offset);
  }

 private:
  std::vector<std::uint64_t> words_;
};

// A page header describing a run of pages, for Free: page `id` with `overflow`.
inline PageBuffer RunHeader(common::Pgid id, std::uint32_t overflow = 0) {
  PageBuffer b(common::PageHeaderSize, id, common::LeafPageFlag);
  b.page().SetOverflow(overflow);
  return b;
}

// The seed of a randomized test: FREELIST_TEST_SEED when set (to reproduce a
// failure), otherwise a fresh one. Printed either way.
inline unsigned TestSeed(const char* test) {
  unsigned seed = 0;
  if (const char* fixed = std::getenv("FREELIST_TEST_SEED")) {
    seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  std::printf("%s seed %u (set FREELIST_TEST_SEED to repeat)\n", test, seed);
  return seed;
}

// Sets TEMBRA_VERIFY for its lifetime and restores the previous value.
class ScopedVerify {
 public:
  explicit ScopedVerify(const char* value) {
    if (const char* old = std::getenv("TEMBRA_VERIFY")) old_ = old;
    if (value) {
      setenv("TEMBRA_VERIFY", value, 1);
    } else {
      unsetenv("TEMBRA_VERIFY");
    }
  }
  ~ScopedVerify() {
    if (old_) {
      setenv("TEMBRA_VERIFY", old_->c_str(), 1);
    } else {
      unsetenv("TEMBRA_VERIFY");
    }
  }
  ScopedVerify(const ScopedVerify&) = delete;
  ScopedVerify& operator=(const ScopedVerify&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tembra::freelist::testing
