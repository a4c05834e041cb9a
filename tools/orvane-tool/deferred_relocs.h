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
// The crypto library's x86-64 code also probes the processor's features at
// start (a dozen `cpuid` instructions, each a costly trap in a virtual
// machine); the same link leaves that call out of the start, and this module
// makes it instead.
//
// Contract: until applyDeferredRelocations() has returned, nothing may read the
// crypto library's tables or call into it; every command that uses it calls
// this first. In a build whose executable was not linked and rewritten so
// (dynamic, sanitizer or non-PIE builds) the call does nothing.
#pragma once

namespace orvane {

// Applies the recorded relocations once: makes their pages writable, writes
// every pointer, and makes the pages read-only again; then runs the crypto
// library's processor probe. Later calls return at once. Single-threaded use only (the front end is single-threaded). A failure
// of the memory protection calls is a fatal line.
void applyDeferredRelocations();

}  // namespace orvane
