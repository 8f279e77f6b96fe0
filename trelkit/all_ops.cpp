// Every row of the library in one table (AllOps), for the tools that call operations by name. It
// lives with the extended operations (cmake/packages/trelkit.cmake), whose families it lists.
#include <vector>

#include "trelkit/bucket_config.h"
#include "trelkit/bucket_ext.h"
#include "trelkit/invoke.h"
#include "trelkit/service.h"
#include "trelkit/ximo_templates.h"

namespace trelkit {

// The families' tables (each family's source file).
std::span<const OpDef* const> ObjectExtOps();
std::span<const OpDef* const> BatchOps();
std::span<const OpDef* const> XimoAuditOps();
std::span<const OpDef* const> XimoImageOps();
std::span<const OpDef* const> XimoJobOps();
std::span<const OpDef* const> XimoObjectOps();
std::span<const OpDef* const> XimoDocOps();
std::span<const OpDef* const> XimoWorkflowOps();
std::span<const OpDef* const> OrvennaOps();

std::span<const OpDef* const> AllOps() {
  static const std::vector<const OpDef*> all = [] {
    std::vector<const OpDef*> v;
    for (auto family : {ObjectExtOps(), BatchOps(), XimoTemplateOps(), XimoAuditOps(), XimoImageOps(), ServiceOps(),
                        BucketExtOps(), BucketConfigOps(), XimoJobOps(), XimoObjectOps(), XimoDocOps(),
                        XimoWorkflowOps(), OrvennaOps()}) {
      v.insert(v.end(), family.begin(), family.end());
    }
    return v;
  }();
  return all;
}

}  // namespace trelkit
