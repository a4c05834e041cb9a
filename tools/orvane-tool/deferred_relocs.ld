/* Gathers the crypto library's tables of pointers into one output section of
   the read-only-after-relocation area, so that defer_relocs.py can move their
   relocations out of the start of the process (see deferred_relocs.h). Added
   to the default linker script of a static position-independent link. */
SECTIONS
{
  .data.rel.ro.deferred : {
    *libcrypto.a:*(.data.rel.ro.local .data.rel.ro.local.* .data.rel.ro .data.rel.ro.*)
  }
}
INSERT BEFORE .data.rel.ro;
