#pragma once
// The commands of kelvanto-cli, each run on a started session; each
// returns the program's exit status.
#include <string>

#include "cli/cli_session.h"
#include "cli/options.h"

namespace kelvanto::cli {

int runStatus(Session& session, const Options& o);
int runRead(const Options& o);
int runLog(Session& session, const Options& o, const std::string& portName);
int runSet(Session& session, const Options& o, CliEffects& effects);
int runTransfer(Session& session, const Options& o, CliEffects& effects);
int runPublish(Session& session, const Options& o, const std::string& portName);

}  // namespace kelvanto::cli
