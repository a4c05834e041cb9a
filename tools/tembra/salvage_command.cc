// The salvage subcommand: what can still be read of a damaged file, copied
// into a new one, with every lost part reported.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>

#include "tembra/errors/fatal.h"
#include "tembra/salvage.h"
#include "tembra/tx.h"
#include "tools/tembra/commands.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/open.h"
#include "tools/tembra/progress.h"
#include "tools/tembra/truncation_guard.h"

namespace tembra::cli {

int RunSalvage(const FileArgs& a, const std::string& dest, std::int64_t txMaxSize) {
  auto src = OpenForReading(a);
  if (!src) return 1;
  FileArgs d{dest, a.timeout};
  struct stat created {};
  auto dst = OpenForWriting(d, /*exclusive=*/true, src->PageSize(), nullptr, &created);
  if (!dst) return 1;
  RemoveOnTruncation(dest, created);

  std::string line;
  auto report = [&](const SalvageLoss& l) {
    line = fmt::format("{}: lost: {}, page {}: {} (elements lost: {})\n", a.file,
                       l.Path.empty() ? std::string("the root bucket")
                                      : "bucket " + EscapePath(l.Path),
                       l.Page, l.Reason,
                       l.Elements < 0 ? std::string("unknown") : std::to_string(l.Elements));
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  SalvageResult result;
  errors::Error err;
  try {
    std::int64_t pages = 0;
    (void)src->View([&](Tx& tx) {
      pages = tx.Size() / src->PageSize();
      return errors::Error{};
    });
    Progress progress("salvage", "pages", pages);
    if (auto r = Salvage(*dst, *src, txMaxSize, report, &progress.counter())) {
      result = *r;
    } else {
      err = r.error();
    }
  } catch (const errors::FatalError&) {
    // The destination failed: no incomplete file stays behind.
    (void)dst->Close();
    RemoveCreated(dest, created);
    throw;
  }
  if (auto cerr = dst->Close(); cerr && !err) err = cerr;
  if (err) {
    RemoveCreated(dest, created);
    Fail(dest, fmt::format("salvage: {}", err.Message()));
    return 1;
  }
  auto plural = [](std::int64_t n, const char* word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
  };
  fmt::print("{} and {} copied, {} lost\n", plural(result.Pairs, "pair"), plural(result.Buckets, "bucket"),
             plural(result.Losses, "part"));
  if (std::fflush(stdout) != 0) return 1;
  return result.Losses == 0 ? 0 : 1;
}

}  // namespace tembra::cli
