// Random identifiers of the client: cache revisions, record ids, the client's uid.
#pragma once

#include <string>

namespace vestrel::model {

// A random (version 4) UUID in its 36-character upper-case text form.
std::string RandomUuid();

}  // namespace vestrel::model
