// The configuration documents the stand-in keeps per bucket (and per object) under their
// sub-resource keys ("?cors", "?lifecycle", "?inventory&id=x", an object's "?retention", ...):
// a PUT stores a well-formed document of the sub-resource's root whose Content-MD5 is right
// (JSON for "?policy"), a GET answers it, a DELETE drops it, and a missing one is answered 404
// "NoSuch...Configuration". The stand-in's own code; safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "testing/vabo/store.h"
#include "testing/vabo/wire.h"

namespace testing_vabo {

class Documents {
 public:
  // `internalForm`: the bucket's inventory is one document on "?inventory" (without an id), of
  // root "ListInventoryConfigurationResult", as the internal endpoints keep it.
  explicit Documents(bool internalForm = false) : internal_(internalForm) {}

  struct Answer {
    int status = 200;
    std::string body;  // a document, or empty
    std::string content_type = "application/xml";
    std::optional<ServiceError> error;
  };

  // Whether the query addresses a sub-resource (of an object when `object`) that is kept here.
  static bool Addresses(const QueryParams& params, bool object);

  // The answer to `method` on the sub-resource that `params` addresses, under `scope` (the
  // bucket, or the bucket and key); `content_md5` is the request's field, if any.
  Answer Serve(const std::string& method, const std::string& scope, const QueryParams& params, const std::string& body,
               const std::string* content_md5);

 private:
  const bool internal_;
  std::mutex mu_;
  std::map<std::string, std::string> docs_;  // scope "\n" key -> document
};

}  // namespace testing_vabo
