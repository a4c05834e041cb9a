// A set of page ids kept as a sparse bitmap: the free list's page-by-page
// index of free and pending ids.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "tembra/internal/common/page.h"

namespace tembra::freelist {

// Ids are grouped in chunks of 4096 consecutive ids, one bit each (512 bytes a
// chunk); a chunk exists only while it holds an id. Free and pending ids
// cluster within the file, so membership, insertion and removal cost a bit
// operation and, at most, one lookup in a small chunk index; the last chunk
// used is remembered, which makes runs of neighbouring ids cheaper still.
// Memory is at most one chunk per id and at most file pages / 8 bytes overall.
class PgidSet {
 public:
  PgidSet() = default;
  // A moved-from set is empty.
  PgidSet(PgidSet&& other) noexcept
      : chunks_(std::move(other.chunks_)),
        size_(other.size_),
        lastIndex_(other.lastIndex_),
        last_(other.last_) {
    other.clear();
  }
  PgidSet& operator=(PgidSet&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      size_ = other.size_;
      lastIndex_ = other.lastIndex_;
      last_ = other.last_;
      other.clear();
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    chunks_.clear();
    size_ = 0;
    forget();
  }

  // A hint of how many ids will be added; the bitmap needs no preparation.
  void reserve(std::size_t) {}

  // Reads only (safe beside other readers).
  bool contains(common::Pgid id) const {
    const Chunk* c = peek(id >> kChunkBits);
    return c != nullptr && (c->words[word(id)] & bit(id)) != 0;
  }

  // Adds `id`; false when it was already present.
  bool insert(common::Pgid id) {
    Chunk* c = find(id >> kChunkBits);
    if (c == nullptr) {
      auto fresh = std::make_unique<Chunk>();
      c = fresh.get();
      chunks_.emplace(id >> kChunkBits, std::move(fresh));
      remember(id >> kChunkBits, c);
    }
    std::uint64_t& w = c->words[word(id)];
    if ((w & bit(id)) != 0) return false;
    w |= bit(id);
    ++c->count;
    ++size_;
    return true;
  }

  // Removes `id`; false when it was absent.
  bool erase(common::Pgid id) {
    Chunk* c = find(id >> kChunkBits);
    if (c == nullptr) return false;
    std::uint64_t& w = c->words[word(id)];
    if ((w & bit(id)) == 0) return false;
    w &= ~bit(id);
    --size_;
    if (--c->count == 0) {
      chunks_.erase(id >> kChunkBits);
      forget();
    }
    return true;
  }

  // Calls fn(id) for every id, in no defined order.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (const auto& [index, chunk] : chunks_) {
      const common::Pgid base = index << kChunkBits;
      for (std::size_t i = 0; i < kWords; ++i) {
        for (std::uint64_t w = chunk->words[i]; w != 0; w &= w - 1) {
          fn(base + i * 64 + static_cast<common::Pgid>(std::countr_zero(w)));
        }
      }
    }
  }

 private:
  static constexpr int kChunkBits = 12;  // 4096 ids a chunk
  static constexpr std::size_t kWords = (std::size_t{1} << kChunkBits) / 64;

  struct Chunk {
    std::uint64_t words[kWords] = {};
    std::uint32_t count = 0;  // ids held
  };

  static std::size_t word(common::Pgid id) {
    return static_cast<std::size_t>((id >> 6) & (kWords - 1));
  }
  static std::uint64_t bit(common::Pgid id) { return std::uint64_t{1} << (id & 63); }

  const Chunk* peek(std::uint64_t index) const {
    if (last_ != nullptr && lastIndex_ == index) return last_;
    auto it = chunks_.find(index);
    return it == chunks_.end() ? nullptr : it->second.get();
  }
  Chunk* find(std::uint64_t index) {
    if (last_ != nullptr && lastIndex_ == index) return last_;
    auto it = chunks_.find(index);
    if (it == chunks_.end()) return nullptr;
    remember(index, it->second.get());
    return it->second.get();
  }
  void remember(std::uint64_t index, Chunk* c) {
    lastIndex_ = index;
    last_ = c;
  }
  void forget() { last_ = nullptr; }

  std::unordered_map<std::uint64_t, std::unique_ptr<Chunk>> chunks_;  // chunk index -> bits
  std::size_t size_ = 0;
  // The chunk most recently changed or looked up for a change.
  std::uint64_t lastIndex_ = 0;
  Chunk* last_ = nullptr;
};

}  // namespace tembra::freelist
