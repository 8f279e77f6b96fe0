/*
 * Describes KS3 by fixed values: the scheme of its header signature, and a table of region names
 * to hosts. The reverse table is derived from the first one on first use, so a region is added in
 * one place.
 */
#include "sources/ks3/ks3.h"

namespace sources::ks3 {

common::HeaderScheme KS3Scheme() { return {"KSS", {"x-kss-"}, /*keyEncoded=*/true}; }

const std::map<std::string, std::string>& region2Endpoint() {
  static const std::map<std::string, std::string> m = {
      {"BEIJING", "ks3-cn-beijing.ksyuncs.com"},         {"SHANGHAI", "ks3-cn-shanghai.ksyuncs.com"},
      {"GUANGZHOU", "ks3-cn-guangzhou.ksyuncs.com"},     {"QINGDAO", "ks3-cn-qingdao.ksyuncs.com"},
      {"HONGKONG", "ks3-cn-hk-1.ksyuncs.com"},           {"HANGZHOU", "ks3-cn-hangzhou.ksyuncs.com"},
      {"RUSSIA", "ks3-rus.ksyuncs.com"},                 {"SINGAPORE", "ks3-sgp.ksyuncs.com"},
      {"JR_BEIJING", "ks3-jr-beijing.ksyuncs.com"},      {"JR_SHANGHAI", "ks3-jr-shanghai.ksyuncs.com"},
      {"GOV_BEIJING", "ks3-gov-beijing.ksyuncs.com"},
  };
  return m;
}

const std::map<std::string, std::string>& endpoint2region() {
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> r;
    // emplace keeps the first entry it meets, so if two regions shared a host, the alphabetically
    // first would win and the maps would differ in size.
    for (const auto& [region, endpoint] : region2Endpoint()) r.emplace(endpoint, region);
    return r;
  }();
  return m;
}

}  // namespace sources::ks3
