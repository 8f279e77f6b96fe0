// The standard process metrics of this process, read from /proc at each scrape: CPU time, open
// and maximum file descriptors, virtual and resident memory and the start time, exposed as
// <namespace>_process_<metric>. Values that cannot be read are left out of the scrape.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_prom/client.h"

namespace cx_prom {

std::shared_ptr<Collector> NewProcessCollector(const std::string& ns);

}  // namespace cx_prom
