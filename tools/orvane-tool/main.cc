// Entry point of orvane-tool: reads the command word and dispatches.
#include <string>
#include <string_view>
#include <vector>

#include "tembra/errors/fatal.h"
#include "tools/orvane-tool/cert.h"
#include "tools/orvane-tool/console.h"
#include "tools/orvane-tool/db_command.h"
#include "tools/orvane-tool/install_lego.h"
#include "tools/orvane-tool/process.h"

namespace orvane {

namespace {

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    fatalf("Usage: {} <cert|db|install-lego> [flags]", argc > 0 ? argv[0] : "orvane-tool");
  }
  std::string_view command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "cert") {
    runCert(args);
  } else if (command == "db") {
    runDB(args);
  } else if (command == "install-lego") {
    runInstallLego();
  } else {
    fatalf("Unknown command: {} (use cert, db, or install-lego)", command);
  }
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  try {
    return orvane::dispatch(argc, argv);
  } catch (const tembra::errors::FatalError& e) {
    orvane::writeStderr(std::string("panic: ") + e.what() + "\n");
    return 2;
  } catch (const orvane::InterruptedBySignal& e) {
    // An external program was ended because the tool got this signal; the
    // tool now ends as the signal would have ended it.
    orvane::endBySignal(e.signal());
  }
}
