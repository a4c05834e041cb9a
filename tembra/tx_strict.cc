// The consistency check of a StrictMode commit.
//
// The commit panics with "check fail: " and these messages when there are any.
// This is where the commit meets the consistency check: it runs the check over
// the transaction's view and gathers every finding. Until the check is built,
// a view is taken as consistent.
#include "tembra/tx.h"

namespace tembra {

std::vector<std::string> Tx::strictModeFindings() { return {}; }

}  // namespace tembra
