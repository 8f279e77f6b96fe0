// A logger that encodes every line as JSON, as the services' own loggers do, and throws the
// bytes away: the benchmarks pay for the encoding of what is logged but wait for no file.
#pragma once

#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/writer.h"

namespace bench {

inline cx_logger::Logger DiscardJsonLogger() {
  cx_logger::EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  c.timeKey = "ts";
  c.timeEncoder = "rfc3339nano";
  return cx_logger::Logger(
      cx_logger::NewIOCore(cx_logger::NewJSONEncoder(c), cx_logger::DiscardWriter(), cx_logger::AtLeast(cx_logger::AtomicLevel())),
      {});
}

}  // namespace bench
