// Writes the fuzz target's seed corpus: small database files of several shapes
// and page sizes, each made by the engine itself.
//
//   tembra_fuzz_seeds DIR   (the files are DIR/<name>.db; existing ones are replaced)
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tembra/bucket.h"
#include "tembra/db.h"
#include "tembra/tx.h"

namespace {

using tembra::errors::Error;

// One corpus file: the options its database is created with, and the function that fills it.
// `main` opens, fills and closes the entries in table order and stops at the first error, so the
// files after a failing entry are not written.
struct Seed {
  const char* name;
  int pageSize;
  bool noFreelistSync;
  std::function<Error(tembra::DB&)> fill;
};

// Adding 1000 keeps the number four digits wide while n is at most 9000, so byte order of the keys
// equals numeric order. Values repeat one letter that cycles through the alphabet: i = 27 gives
// key prefix + "1027" filled with 'b'.
Error putRange(tembra::Bucket* b, const std::string& prefix, int n, std::size_t size) {
  for (int i = 0; i < n; ++i) {
    if (Error err = b->Put(prefix + std::to_string(1000 + i), std::string(size, 'a' + i % 26))) {
      return err;
    }
  }
  return {};
}

// Uses the same numbering as `putRange`, so prefix and n should match that call. The step must be
// positive or the loop does not end.
Error deleteEvery(tembra::Bucket* b, const std::string& prefix, int n, int step) {
  for (int i = 0; i < n; i += step) {
    if (Error err = b->Delete(prefix + std::to_string(1000 + i))) return err;
  }
  return {};
}

const Seed seeds[] = {
    {"empty-512", 512, false, [](tembra::DB&) { return Error{}; }},
    {"inline-512", 512, false,
     [](tembra::DB& db) {
       return db.Update([](tembra::Tx& tx) -> Error {
         auto a = tx.CreateBucketIfNotExists("a");
         if (!a) return a.error();
         if (Error err = putRange(*a, "k", 3, 4)) return err;
         auto nested = (*a)->CreateBucketIfNotExists("n");
         if (!nested) return nested.error();
         return (*nested)->Put("x", "y");
       });
     }},
    {"branches-freelist-1024", 1024, false,
     [](tembra::DB& db) {
       if (Error err = db.Update([](tembra::Tx& tx) -> Error {
             auto b = tx.CreateBucketIfNotExists("b");
             if (!b) return b.error();
             if (Error err = putRange(*b, "k", 120, 20)) return err;
             auto c = (*b)->CreateBucketIfNotExists("child");
             if (!c) return c.error();
             if (Error err = putRange(*c, "c", 30, 30)) return err;
             // At 2500 bytes this value is larger than the 1024-byte page.
             return (*b)->Put("big", std::string(2500, 'B'));
           })) {
         return err;
       }
       // Runs as a second transaction, after the first has committed "b". Step 3 over 120 keys
       // deletes k1000, k1003 up to k1117, 40 in all.
       return db.Update([](tembra::Tx& tx) { return deleteEvery(tx.Bucket("b"), "k", 120, 3); });
     }},
    {"no-freelist-1024", 1024, true,
     [](tembra::DB& db) {
       for (int round = 0; round < 2; ++round) {
         if (Error err = db.Update([&](tembra::Tx& tx) -> Error {
               auto b = tx.CreateBucketIfNotExists("s");
               if (!b) return b.error();
               // Both rounds write the same 40 keys, so the second replaces 10-byte values with
               // 20-byte ones.
               return putRange(*b, "r", 40, 10 + 10 * round);
             })) {
           return err;
         }
       }
       return Error{};
     }},
    {"two-buckets-4096", 4096, false,
     [](tembra::DB& db) {
       return db.Update([](tembra::Tx& tx) -> Error {
         for (const char* name : {"users", "settings"}) {
           auto b = tx.CreateBucketIfNotExists(name);
           if (!b) return b.error();
           // The bucket's name is also its key prefix, as in "users1000" to "users1024".
           if (Error err = putRange(*b, name, 25, 30)) return err;
         }
         return Error{};
       });
     }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const Seed& s : seeds) {
    const std::string path = std::string(argv[1]) + "/" + s.name + ".db";
    // A file left from an earlier run would otherwise be opened with its old contents.
    unlink(path.c_str());
    tembra::Options o;
    o.PageSize = s.pageSize;
    o.NoFreelistSync = s.noFreelistSync;
    o.NoGrowSync = true;  // the file ends with its last page, not at the mapping's size
    auto db = tembra::DB::Open(path, 0600, &o);
    if (!db) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), db.error().Message().c_str());
      return 1;
    }
    Error err = s.fill(**db);
    // Close runs only after a successful fill, and its error takes the same exit below.
    if (!err) err = (*db)->Close();
    if (err) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), err.Message().c_str());
      return 1;
    }
  }
  return 0;
}
