// The object operations of the internal endpoints beyond reading: their records are the public
// client's (trelkit/object_ext.h, trelkit/presign.h, trelkit/multipart.h), the operations are the
// object facade of client.h. What differs from the public client: the copy source goes out as
// given, the append check is a SHA-1, the signature of GetSignature is this variant's and its
// failure an error, the completion's answer is "CompleteMultipartUpload", and a single upload
// stays below 5 GiB.
#pragma once

#include "internal-trelkit/client.h"
#include "trelkit/multipart.h"
#include "trelkit/object_ext.h"
#include "trelkit/presign.h"
