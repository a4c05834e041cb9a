// A small program that uses the tembra engine as a library: it opens (or
// creates) a database file, writes a few pairs in a read-write transaction and
// reads them back in a read-only one.
//
//   kv_example [path]     (default: kv_example.db in the current directory)
#include <cstdio>
#include <memory>
#include <string>

#include "tembra/bucket.h"
#include "tembra/cursor.h"
#include "tembra/db.h"
#include "tembra/tx.h"

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "kv_example.db";

  auto opened = tembra::DB::Open(path, 0600, nullptr);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<tembra::DB> db = std::move(*opened);

  // Writes: every change inside Update commits together, or not at all.
  tembra::errors::Error err = db->Update([](tembra::Tx& tx) -> tembra::errors::Error {
    auto colors = tx.CreateBucketIfNotExists("colors");
    if (!colors) {
      return colors.error();
    }
    for (auto [key, value] : {std::pair{"red", "#ff0000"}, {"green", "#00ff00"}, {"blue", "#0000ff"}}) {
      if (auto err = (*colors)->Put(key, value)) {
        return err;
      }
    }
    return {};
  });
  if (err) {
    std::fprintf(stderr, "update: %s\n", err.Message().c_str());
    return 1;
  }

  // Reads: the views handed out are valid only inside the transaction.
  int found = 0;
  err = db->View([&found](tembra::Tx& tx) -> tembra::errors::Error {
    tembra::Bucket* colors = tx.Bucket("colors");
    if (colors == nullptr) {
      return tembra::ErrBucketNotFound;
    }
    if (auto green = colors->Get("green")) {
      std::printf("green = %.*s\n", static_cast<int>(green->size()), green->data());
    }
    tembra::Cursor c = colors->Cursor();
    for (auto e = c.First(); e; e = c.Next()) {
      std::printf("%.*s -> %.*s\n", static_cast<int>(e->Key.size()), e->Key.data(),
                  static_cast<int>(e->Value.size()), e->Value.data());
      ++found;
    }
    return {};
  });
  if (err) {
    std::fprintf(stderr, "view: %s\n", err.Message().c_str());
    return 1;
  }
  if (auto closeErr = db->Close()) {
    std::fprintf(stderr, "close: %s\n", closeErr.Message().c_str());
    return 1;
  }
  return found == 3 ? 0 : 1;
}
