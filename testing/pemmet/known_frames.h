// The frames that the protocol's notes give as examples (each confirmed with protoc
// --decode_raw), for the tests of both codecs: the client's and the stand-in's are judged by the
// same bytes, which neither of them wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pemmet_api.pb.h"

namespace testing_pemmet {

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct KnownFrame {
  const char* name;
  pemmet::proto::BaseCommand command;
  std::string bytes;
};

inline std::vector<KnownFrame> KnownCommandFrames() {
  namespace pp = pemmet::proto;
  auto cmd = [](pp::BaseCommand::Type t) {
    pp::BaseCommand c;
    c.set_type(t);
    return c;
  };
  auto connect = cmd(pp::BaseCommand::CONNECT);
  connect.mutable_connect()->set_client_version("cpp-client");
  connect.mutable_connect()->set_auth_data("abc");
  connect.mutable_connect()->set_protocol_version(19);
  connect.mutable_connect()->set_auth_method_name("token");
  auto flow = cmd(pp::BaseCommand::FLOW);
  flow.mutable_flow()->set_consumer_id(1);
  flow.mutable_flow()->set_messagepermits(1000);
  auto ack = cmd(pp::BaseCommand::ACK);
  ack.mutable_ack()->set_consumer_id(1);
  ack.mutable_ack()->set_ack_type(pp::CommandAck::Individual);
  auto* id = ack.mutable_ack()->add_message_id();
  id->set_ledgerid(10);
  id->set_entryid(20);
  auto ping = cmd(pp::BaseCommand::PING);
  ping.mutable_ping();
  auto pong = cmd(pp::BaseCommand::PONG);
  pong.mutable_pong();
  return {
      {"PING", ping, Unhex("00000009" "00000005" "0812920100")},
      {"PONG", pong, Unhex("00000009" "00000005" "08139a0100")},
      {"CONNECT", connect, Unhex("00000022" "0000001e" "0802121a0a0a6370702d636c69656e741a0361626320132a05746f6b656e")},
      {"FLOW", flow, Unhex("0000000d" "00000009" "080b5a05080110e807")},
      {"ACK", ack, Unhex("00000012" "0000000e" "080a520a080110001a04080a1014")},
  };
}

// MESSAGE{consumer 1, id 10:20} with metadata {producer "p", sequence 0, publish time 1} and the
// payload "hello".
inline std::string KnownMessageFrame() {
  return Unhex("00000026" "0000000c" "08094a0808011204080a1014" "0e01" "92cd300c" "00000007" "0a017010001801" "68656c6c6f");
}

}  // namespace testing_pemmet
