// Applies the relocations that the build moved out of the C runtime's start.
#include "tools/orvane-tool/deferred_relocs.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/orvane-tool/console.h"

#ifdef ORVANE_DEFERRED_CRYPTO_START
// libcrypto's processor probe (sets the feature bits its code dispatches on;
// runs once, later calls return at once). The link leaves its call out of the
// start of the process (deferred_relocs.ld).
extern "C" void OPENSSL_cpuid_setup(void);
#endif

// The executable's ELF header, at its load address (defined by the linker).
extern "C" const char __ehdr_start[] __attribute__((visibility("hidden")));

// Written by defer_relocs.py after the link; the values here mean "nothing
// deferred". All addresses are relative to the load address. `relocs` is the
// first of `count` Elf64_Rela entries, all R_X86_64_RELATIVE, whose targets lie
// in [begin, end), a range wholly inside the read-only-after-relocation pages.
// volatile: the compiler must read what is in the file, not these initial values.
extern "C" {
struct OrvaneDeferredRelocs {
  std::uint64_t magic[2];
  std::uint64_t relocs;
  std::uint64_t count;
  std::uint64_t begin;
  std::uint64_t end;
};
__attribute__((used)) const volatile OrvaneDeferredRelocs orvane_deferred_relocs = {
    {0x6465727265666564, 0x73636f6c65722d2d}, 0, 0, 0, 0};
}

namespace orvane {

namespace {

void relocate() {
  const std::uint64_t count = orvane_deferred_relocs.count;
  if (count == 0) return;

  const auto base = reinterpret_cast<std::uintptr_t>(__ehdr_start);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (base + orvane_deferred_relocs.begin) & ~(page - 1);
  const std::uintptr_t last = (base + orvane_deferred_relocs.end + page - 1) & ~(page - 1);
  void* pages = reinterpret_cast<void*>(first);
  const std::size_t length = last - first;

  if (mprotect(pages, length, PROT_READ | PROT_WRITE) != 0) {
    fatalf("Failed to prepare the crypto library: {}", std::strerror(errno));
  }
  const auto* rela = reinterpret_cast<const Elf64_Rela*>(base + orvane_deferred_relocs.relocs);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t value = base + static_cast<std::uint64_t>(rela[i].r_addend);
    std::memcpy(reinterpret_cast<void*>(base + rela[i].r_offset), &value, sizeof value);
  }
  if (mprotect(pages, length, PROT_READ) != 0) {
    fatalf("Failed to prepare the crypto library: {}", std::strerror(errno));
  }
}

}  // namespace

void applyDeferredRelocations() {
  static bool applied = false;
  if (applied) return;
  applied = true;
  relocate();
#ifdef ORVANE_DEFERRED_CRYPTO_START
  OPENSSL_cpuid_setup();
#endif
}

}  // namespace orvane
