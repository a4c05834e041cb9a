// The salvage subcommand: what can still be read of a damaged file, copied
// into a new one, with every lost part reported.
#include <fmt/format.h>

#include <cstdio>

#include "tembra/salvage.h"
#include "tembra/tx.h"
#include "tools/tembra/commands.h"
#include "tools/tembra/escape.h"
#include "tools/tembra/open.h"
#include "tools/tembra/progress.h"

namespace tembra::cli {

// Fills the new file through FillNewFile with Salvage as the fill step, writing each reported loss
// to standard error as it comes and the totals to standard output at the end. A salvage with
// losses keeps its new file but still returns 1, so that a script can tell a whole result from a
// partial one.
int RunSalvage(const FileArgs& a, const std::string& dest, std::int64_t txMaxSize) {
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
  const int rc = FillNewFile(a, dest, "salvage", [&](DB& src, DB& dst) -> errors::Error {
    // Stays 0 when the View fails, which the progress line takes as an unknown total. That error
    // is dropped on purpose: the count serves the display alone, and the salvage is tried all the
    // same.
    std::int64_t pages = 0;
    (void)src.View([&](Tx& tx) {
      pages = tx.Size() / src.PageSize();
      return errors::Error{};
    });
    Progress progress("salvage", "pages", pages);
    auto r = Salvage(dst, src, txMaxSize, report, &progress.counter());
    if (!r) return r.error();
    result = *r;
    return {};
  });
  if (rc != 0) return rc;
  auto plural = [](std::int64_t n, const char* word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
  };
  fmt::print("{} and {} copied, {} lost\n", plural(result.Pairs, "pair"), plural(result.Buckets, "bucket"),
             plural(result.Losses, "part"));
  if (std::fflush(stdout) != 0) return 1;
  return result.Losses == 0 ? 0 : 1;
}

}  // namespace tembra::cli
