// The SIGBUS handler of the tembra command (see truncation_guard.h).
#include "tools/tembra/truncation_guard.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>

namespace tembra::cli {
namespace {

// One guarded mapping: its address range and the message written when a read
// in it faults. Filled before `used` is raised, read by the handler only.
struct Guarded {
  const char* begin = nullptr;
  const char* end = nullptr;
  char message[4096] = {};
  std::size_t length = 0;
};

constexpr int kGuarded = 2;
Guarded guarded[kGuarded];
std::atomic<int> used[kGuarded];
int nextSlot = 0;

// The new file to remove, and its device and inode.
char removePath[4096] = {};
std::atomic<bool> removeSet{false};
dev_t removeDev = 0;
ino_t removeIno = 0;

void writeAll(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void onBus(int, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  if (info->si_code > 0) {
    for (int i = 0; i < kGuarded; ++i) {
      if (used[i].load() == 0) continue;
      const Guarded& g = guarded[i];
      if (at < g.begin || at >= g.end) continue;
      writeAll(g.message, g.length);
      if (removeSet.load()) {
        struct stat st {};
        if (::lstat(removePath, &st) == 0 && st.st_dev == removeDev && st.st_ino == removeIno) {
          ::unlink(removePath);
        }
      }
      ::_exit(1);
    }
  }
  // Not a guarded read: the default action, taken when the faulting
  // instruction runs again (or at once for a signal sent by another process).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

void installOnce() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    ::sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

void GuardAgainstTruncation(const std::string& file, const DB& db) {
  // A mapping that grows in place does so inside its reservation, whose
  // unmapped rest faults with SIGSEGV: the whole reservation is guarded.
  const std::span<const char> range = db.MappedRange();
  if (range.empty()) return;
  const int slot = nextSlot;
  nextSlot = (nextSlot + 1) % kGuarded;
  used[slot].store(0);
  Guarded& g = guarded[slot];
  g.begin = range.data();
  g.end = range.data() + range.size();
  const std::string text = fmt::format("{}: damaged: the file was truncated while reading\n", file);
  g.length = std::min(text.size(), sizeof g.message);
  std::memcpy(g.message, text.data(), g.length);
  used[slot].store(1);
  installOnce();
}

void RemoveOnTruncation(const std::string& path, const struct stat& identity) {
  removeSet.store(false);
  if (path.empty() || path.size() >= sizeof removePath) return;
  std::memcpy(removePath, path.c_str(), path.size() + 1);
  removeDev = identity.st_dev;
  removeIno = identity.st_ino;
  removeSet.store(true);
}

}  // namespace tembra::cli
