// Page-level access to a closed database file, for tests that damage chosen
// pages on purpose and then look at what the engine makes of them.
//
// Every function opens the file, does its work with positioned reads and
// writes, and closes it again; I/O failures throw std::runtime_error. The
// database must not be open while a page is changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tembra/internal/common/meta.h"
#include "tembra/internal/common/page.h"

namespace tembra::testutil {

// The page size recorded in the file's meta page 0 (meta page 1 when meta 0
// does not validate).
int FilePageSize(const std::string& path);

// The bytes of pages [id, id + count) (count 0: the page and its overflow
// pages, as its header says).
std::string ReadPage(const std::string& path, common::Pgid id, std::uint32_t count = 0);

// Writes `bytes` at the start of page `id`.
void WritePage(const std::string& path, common::Pgid id, std::string_view bytes);

// Reads page `id` with its overflow pages, lets `damage` change it through a
// page view, and writes it back. `damage` must stay within the bytes read.
void DamagePage(const std::string& path, common::Pgid id,
                const std::function<void(common::Page)>& damage);

// The meta record of meta page 0 or 1, as stored.
common::Meta ReadMeta(const std::string& path, int which);

// The valid meta with the higher txid: the one a database opening the file
// takes as current.
common::Meta CurrentMeta(const std::string& path);

// The ids stored in the current meta's free-list page, in stored order
// (empty when the meta stores no free list).
common::Pgids StoredFreelist(const std::string& path);

// Replaces the ids of the current meta's free-list page by `ids` (in the
// order given). The page and its overflow pages must have room for them.
void RewriteFreelist(const std::string& path, const common::Pgids& ids);

// One element of a branch or leaf page as stored.
struct Element {
  std::string key;
  std::string value;       // leaf elements only
  std::uint32_t flags = 0;  // leaf elements only
  common::Pgid child = 0;   // branch elements only
};

// The elements of branch or leaf page `id`.
std::vector<Element> PageElements(const std::string& path, common::Pgid id);

// Overwrites, in place, the key bytes of element `index` of branch or leaf page
// `id` with `key`, which must have the stored key's length.
void OverwriteKey(const std::string& path, common::Pgid id, std::uint16_t index,
                  std::string_view key);

}  // namespace tembra::testutil
