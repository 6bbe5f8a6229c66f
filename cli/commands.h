#pragma once
// The commands of kelvanto-cli, each run on a started session; each
// returns the program's exit status.
#include <string>

#include "meter/session_start.h"
#include "cli/options.h"

namespace kelvanto::cli {

int runStatus(Session& session, const Options& o);
int runRead(const Options& o, const std::string& portName);
int runLog(Session& session, const Options& o, const std::string& portName);
int runSet(Session& session, const Options& o, CliEffects& effects);
// Opens the transfer's file for appending (creating it; a FIFO without a
// reader yet is no error), before any port is opened: -1 when it can be
// written, else the exit status (reason told).
int prepareTransfer(const Options& o);
int runTransfer(Session& session, const Options& o, CliEffects& effects);
int runStats(Session& session, const Options& o);
int runSampling(Session& session, const Options& o);
int runSave(Session& session, const Options& o);
int runVersion(Session& session);
int runClockSync(Session& session);
int runZero(Session& session);
int runDiodeZero(Session& session, const Options& o);
// Needs no port and no session.
int runPorts(const Options& o);
// The page and the HTTP API, until stopped.
int runServe(Session& session, const Options& o, CliEffects& effects, const std::string& portName);
// Only in a build with MQTT (KELVANTO_MQTT).
int runPublish(Session& session, const Options& o, const std::string& portName);

}  // namespace kelvanto::cli
