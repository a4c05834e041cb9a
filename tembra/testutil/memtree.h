// A write transaction over pages held in memory, for tree tests that need no
// file: pages are placed among the transaction's dirty buffers, where the page
// lookup finds them first. Page allocation (and so spill) needs a real file.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/internal/common/inode.h"
#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"
#include "tembra/internal/freelist/shared.h"
#include "tembra/node.h"
#include "tembra/tx.h"

namespace tembra::testutil {

class MemTree {
 public:
  // A writable (or read-only) transaction with page size `pageSize`, page ids
  // below `highWaterMark` in use and transaction id 7.
  explicit MemTree(int pageSize = 4096, bool writable = true, common::Pgid highWaterMark = 1000)
      : pageSize_(pageSize) {
    internals(db_).pageSize() = pageSize;
    internals(db_).freelist() = freelist::newFreelist("array");
    internals(tx_).writable() = writable;
    internals(tx_).db() = &db_;
    internals(tx_).meta() = std::make_unique<common::Meta>();
    internals(tx_).meta()->SetPgid(highWaterMark);
    internals(tx_).meta()->SetTxid(7);
    internals(tx_).pages().emplace();
    internals(tx_).root() = std::make_unique<Bucket>(&tx_);
  }
  ~MemTree() {
    // The transaction was never admitted: nothing to release.
    internals(tx_).db() = nullptr;
  }
  MemTree(const MemTree&) = delete;
  MemTree& operator=(const MemTree&) = delete;

  Tx& tx() { return tx_; }
  DB& db() { return db_; }
  Bucket& root() { return *internals(tx_).root(); }

  // A zeroed run of `count` pages with id `id` among the dirty buffers.
  common::Page addPage(common::Pgid id, int count = 1) {
    const std::size_t n = static_cast<std::size_t>(pageSize_) * static_cast<std::size_t>(count);
    auto buf = std::make_unique<char[]>(n);
    std::memset(buf.get(), 0, n);
    common::Page p(buf.get());
    p.SetId(id);
    p.SetOverflow(static_cast<std::uint32_t>(count - 1));
    (*internals(tx_).pages())[id] = std::move(buf);
    return p;
  }

  // A leaf page holding `kvs` (in the given order) with element flags `flags`
  // (one per element, 0 when missing).
  common::Page leaf(common::Pgid id, const std::vector<std::pair<std::string, std::string>>& kvs,
                    const std::vector<std::uint32_t>& flags = {}) {
    common::Inodes in;
    for (std::size_t i = 0; i < kvs.size(); ++i) {
      in.push_back({i < flags.size() ? flags[i] : 0u, 0, keep(kvs[i].first), keep(kvs[i].second)});
    }
    return fill(id, common::LeafPageFlag, in);
  }

  // A branch page whose elements are (key, child page id).
  common::Page branch(common::Pgid id,
                      const std::vector<std::pair<std::string, common::Pgid>>& children) {
    common::Inodes in;
    for (const auto& [k, child] : children) in.push_back({0, child, keep(k), {}});
    return fill(id, common::BranchPageFlag, in);
  }

  // Bytes that live as long as this object.
  std::string_view keep(std::string s) {
    kept_.push_back(std::make_unique<std::string>(std::move(s)));
    return *kept_.back();
  }

 private:
  common::Page fill(common::Pgid id, std::uint16_t flags, const common::Inodes& in) {
    std::size_t size = common::PageHeaderSize;
    for (const auto& e : in) size += 16 + e.Key().size() + e.Value().size();
    const int count = static_cast<int>((size + pageSize_ - 1) / pageSize_);
    common::Page p = addPage(id, count);
    p.SetFlags(flags);
    p.SetCount(static_cast<std::uint16_t>(in.size()));
    if (!in.empty()) common::WriteInodeToPage(in, p);
    return p;
  }

  int pageSize_;
  DB db_;
  Tx tx_;
  std::vector<std::unique_ptr<std::string>> kept_;
};

}  // namespace tembra::testutil
