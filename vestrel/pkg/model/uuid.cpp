#include "vestrel/pkg/model/uuid.h"

#include <uuid/uuid.h>

namespace vestrel::model {

std::string RandomUuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

}  // namespace vestrel::model
