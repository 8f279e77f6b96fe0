// What vestrel-cli prints of the registry client's answers: one line per instance, per watch
// event and per quota answer, so that scripts and tests read them line by line.
//
//   id=<id> host=<host> port=<port> weight=<weight> healthy=<true|false> isolated=<true|false>
//   [metadata=<k=v,...>]   (metadata sorted by key; left out when there is none)
#pragma once

#include <string>
#include <vector>

#include "vestrel/pkg/model/instance.h"
#include "vestrel/pkg/model/quota.h"
#include "vestrel/pkg/model/statistics.h"

namespace tools::vestrel_cli::command {

std::string InstanceLine(const vestrel::model::Instance& instance);

// "add <instance>" per added instance, "update <instance after>" per changed one and
// "delete <instance>" per removed one, in that order.
std::vector<std::string> EventLines(const vestrel::model::InstanceEvent& event);

// "<call> granted" or "<call> limited", then ": <info>" when the answer says why; a call that got
// no answer in time is "<call> no answer".
std::string QuotaLine(int call, const vestrel::model::QuotaResponse* answer);

}  // namespace tools::vestrel_cli::command
