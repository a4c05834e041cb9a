// Test-only access to the engine-internal members of the public classes.
// Those members are private (the engine's own units are friends); tests of
// the tree, commit and walk units reach them through these views, which
// forward to the member of the same name. Never installed.
#pragma once

#include <cstdint>
#include <string_view>

#include "tembra/cursor.h"

namespace tembra {

class CursorInternals {
 public:
  using KV = Cursor::KV;
  explicit CursorInternals(Cursor& c) : c_(c) {}

  KV seek(std::string_view key) { return c_.seek(key); }
  KV first() { return c_.first(); }
  KV last() { return c_.last(); }
  KV next() { return c_.next(); }
  KV prev() { return c_.prev(); }
  KV keyValue() const { return c_.keyValue(); }
  tembra::node* node() { return c_.node(); }
  elemRefStack& stack() { return c_.stack; }

 private:
  Cursor& c_;
};

inline CursorInternals internals(Cursor& c) { return CursorInternals(c); }
// A temporary cursor, used within one expression.
inline CursorInternals internals(Cursor&& c) { return CursorInternals(c); }

}  // namespace tembra
