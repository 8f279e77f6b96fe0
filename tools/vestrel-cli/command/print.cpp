/*
 * Formats registry client objects as plain text lines. InstanceLine renders one instance, and
 * EventLines puts a verb in front of that same text for each instance an event carries, while
 * QuotaLine stands apart and renders one quota answer. The functions share no state and add no
 * line ends, so writing those is left to the caller.
 */
#include "tools/vestrel-cli/command/print.h"

#include <fmt/format.h>

namespace tools::vestrel_cli::command {

namespace model = vestrel::model;

std::string InstanceLine(const model::Instance& i) {
  std::string line = fmt::format("id={} host={} port={} weight={} healthy={} isolated={}", i.GetId(), i.GetHost(),
                                 i.GetPort(), i.GetWeight(), i.IsHealthy(), i.IsIsolated());
  const model::StringMap& metadata = i.GetMetadata();
  if (!metadata.empty()) {
    line += " metadata=";
    bool first = true;
    // Entries are joined with commas but no spaces, so two entries read "a=1,b=2".
    for (const auto& [k, v] : metadata) {
      if (!first) line += ',';
      line += k + "=" + v;
      first = false;
    }
  }
  return line;
}

std::vector<std::string> EventLines(const model::InstanceEvent& event) {
  std::vector<std::string> lines;
  if (event.AddEvent) {
    for (const auto& i : event.AddEvent->Instances) {
      if (i) lines.push_back("add " + InstanceLine(*i));
    }
  }
  if (event.UpdateEvent) {
    for (const auto& u : event.UpdateEvent->UpdateList) {
      // An update without an After state yields no line, so the result can be shorter than
      // UpdateList.
      if (u.After) lines.push_back("update " + InstanceLine(*u.After));
    }
  }
  if (event.DeleteEvent) {
    for (const auto& i : event.DeleteEvent->Instances) {
      if (i) lines.push_back("delete " + InstanceLine(*i));
    }
  }
  return lines;
}

std::string QuotaLine(int call, const model::QuotaResponse* answer) {
  // The null check has to come first because the lines below dereference answer.
  if (answer == nullptr) return fmt::format("{} no answer", call);
  std::string line = fmt::format("{} {}", call, answer->Code == model::QuotaResultOk ? "granted" : "limited");
  if (!answer->Info.empty()) line += ": " + answer->Info;
  return line;
}

}  // namespace tools::vestrel_cli::command
