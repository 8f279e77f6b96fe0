/*
 * Builds the transfer side's settings record from the process's worker configuration, starting
 * from the record's own defaults and guarding the counts, times and part size against unusable
 * numbers.
 */
#include "worker/pkg/transfer/settings.h"

#include "worker/conf/conf.h"

namespace worker::transfer {

TransferSettings FromWorkerConfig() {
  const conf::GlobalWorkerConf& g = conf::WorkerConfig.GlobalConf;
  TransferSettings s;
  if (g.FileMigrateTryTimes > 0) s.FileMigrateTryTimes = static_cast<int>(g.FileMigrateTryTimes);
  // Zero is accepted, unlike for the try count: it means no pause, while a negative number keeps
  // the 5 s default.
  if (g.FileMigrateRetryInterval >= 0) s.FileMigrateRetryInterval = std::chrono::seconds(g.FileMigrateRetryInterval);
  // 0 would make every attempt time out at once: the configuration's default stands in.
  s.DownloadPartTimeout = std::chrono::seconds(g.DownloadPartTimeout > 0 ? g.DownloadPartTimeout
                                                                         : conf::kDefaultDownloadPartTimeout);
  if (g.PerHostMaxIdle > 0) s.PerHostMaxIdle = static_cast<int>(g.PerHostMaxIdle);
  // A configured 0 becomes 1 MiB.
  s.PartSize = std::max<int64_t>(g.PartSize, kMinPartSize);
  s.TrafficLimit = g.TrafficLimit;
  s.sample.Sample = g.Sample;
  s.sample.SampleTimes = g.SampleTimes;
  s.sample.SampleByte = g.SampleByte;
  return s;
}

}  // namespace worker::transfer
