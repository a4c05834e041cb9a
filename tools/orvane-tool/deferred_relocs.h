// Relocations of the crypto library's pointer tables, applied only by the
// commands that use it.
//
// The command is a static position-independent executable: at start the C
// runtime writes the load address into every pointer of its read-only data.
// The crypto library's tables are most of those pointers (tens of thousands on
// about ninety pages), and the `db` command never reads them. The build
// (deferred_relocs.ld, defer_relocs.py) gathers those tables into one section
// of the read-only-after-relocation area and moves their relocations out of the
// list the C runtime applies, into the list recorded here.
//
// Contract: until applyDeferredRelocations() has returned, nothing may read the
// crypto library's tables; every command that calls into it calls this first.
// In a build whose executable was not rewritten (dynamic, sanitizer or non-PIE
// builds) the recorded list is empty and the call does nothing.
#pragma once

namespace orvane {

// Applies the recorded relocations once: makes their pages writable, writes
// every pointer, and makes the pages read-only again. Later calls return at
// once. Single-threaded use only (the front end is single-threaded). A failure
// of the memory protection calls is a fatal line.
void applyDeferredRelocations();

}  // namespace orvane
