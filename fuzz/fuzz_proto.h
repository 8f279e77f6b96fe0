// What the fuzz targets over protocol-buffer messages share: a message's bytes in the
// deterministic encoding, so that two messages compare equal exactly when their fields do (map
// order aside).
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <string>

#include "fuzz/fuzz.h"

namespace cx_fuzz {

inline std::string DeterministicBytes(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    FUZZ_EXPECT(m.SerializeToCodedStream(&coded));
  }
  return out;
}

}  // namespace cx_fuzz
