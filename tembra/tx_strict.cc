// The consistency check of a StrictMode commit.
//
// The commit panics with "check fail: " and these messages when there are any.
// This is where the commit meets the consistency check: it runs the check over
// the transaction's view and gathers every finding, in arrival order.
#include "tembra/tx.h"

namespace tembra {

std::vector<std::string> Tx::strictModeFindings() {
  std::vector<std::string> messages;
  for (const errors::Error& finding : Check()) messages.push_back(finding.Message());
  return messages;
}

}  // namespace tembra
