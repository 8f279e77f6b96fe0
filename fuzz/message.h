// What must hold of a protocol-buffer message the programs exchange, read from outside bytes in
// either of its two forms: the binary wire form (what the services' calls carry) and the JSON
// form (cx_common::pbmask: the gateway's and the logs' form of a message).
//
// - FromWire: the bytes parsed as the binary form. A message that parses is written again and
//   must parse to an equal message.
// - FromJson: the bytes read as the JSON form. A failure must carry a text; a message that reads
//   must give an equal message through the binary form and through each JSON rendering
//   (defaults shown or left out, 64-bit numbers as texts or as numbers).
// Either returns the decoded message, for the target's own checks of what the program does next.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <optional>
#include <string>

#include "framework/cx_common/pbmask/pbmask.h"
#include "fuzz/fuzz.h"

namespace cx_fuzz {

// The wire form of a message as the reader's parse takes it again: the same message.
template <typename M>
void ExpectWireRoundTrip(const M& m) {
  std::string wire;
  FUZZ_EXPECT(m.SerializeToString(&wire));
  M again;
  FUZZ_EXPECT(again.ParseFromString(wire));
  FUZZ_EXPECT(google::protobuf::util::MessageDifferencer::Equals(m, again));
}

// Every JSON rendering the project writes of `m` reads back as `m` (unknown fields are not
// rendered, so they are left out of the comparison).
template <typename M>
void ExpectJsonRoundTrip(const M& m) {
  M known = m;
  known.DiscardUnknownFields();
  const cx_common::pbmask::JsonOptions forms[] = {
      {.include_defaults = true, .int64_as_string = true, .mask = false, .null_absent_messages = true,
       .enum_as_number = true},
      {.include_defaults = false, .int64_as_string = false, .mask = false},
  };
  for (const auto& form : forms) {
    std::string json;
    cx_common::pbmask::AppendMaskedJson(json, known, form);
    M again;
    auto st = cx_common::pbmask::FromJson(json, &again);
    if (!st) std::fprintf(stderr, "fuzz: %s does not read back: %s\n", json.c_str(), st.error().Text().c_str());
    FUZZ_EXPECT(st);
    FUZZ_EXPECT(google::protobuf::util::MessageDifferencer::Equals(known, again));
  }
}

inline void QuietProtobufLog() {
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);  // a refused parse logs why; the fuzz log needs none of it
    return true;
  }();
  (void)quiet;
}

template <typename M>
std::optional<M> FromWire(const uint8_t* data, size_t size) {
  QuietProtobufLog();
  M m;
  if (!m.ParseFromArray(data, static_cast<int>(size))) return std::nullopt;
  ExpectWireRoundTrip(m);
  ExpectJsonRoundTrip(m);
  return m;
}

template <typename M>
std::optional<M> FromJson(const uint8_t* data, size_t size) {
  QuietProtobufLog();
  M m;
  auto st = cx_common::pbmask::FromJson(Text(data, size), &m);
  if (!st) {
    FUZZ_EXPECT(!st.error().Text().empty());
    return std::nullopt;
  }
  ExpectWireRoundTrip(m);
  ExpectJsonRoundTrip(m);
  return m;
}

}  // namespace cx_fuzz
