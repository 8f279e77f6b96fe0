/*
 * Gives the common signer the values that make a signature OBS's.
 */
#include "sources/obs/obs.h"

namespace sources::obs {

common::HeaderScheme OBSScheme() { return {"OBS", {"x-obs-"}, /*keyEncoded=*/true}; }

}  // namespace sources::obs
