/* Added to the default linker script of the static position-independent link
   (see deferred_relocs.h).

   libcrypto's tables of pointers get one output section of their own, inside
   the read-only-after-relocation area, so that defer_relocs.py can move their
   relocations out of the start of the process. */
SECTIONS
{
  .data.rel.ro.deferred : {
    *libcrypto.a:*(.data.rel.ro.local .data.rel.ro.local.* .data.rel.ro .data.rel.ro.*)
  }
}
INSERT BEFORE .data.rel.ro;

/* libcrypto's processor probe, a call that its x86-64 code adds to the
   process's start (.init), is left out: applyDeferredRelocations() makes it. */
SECTIONS
{
  /DISCARD/ : { *libcrypto.a:*cpuid.o(.init) }
}
INSERT BEFORE .init;
