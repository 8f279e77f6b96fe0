/*
 * Turns settings and an instance into one outlier detection. PacketConfig is filled by FromYaml,
 * completed by SetDefault and checked by Verify. PacketDetector::Init then keeps the consumer's
 * section, and DetectInstance picks the section for the instance's service, builds the packets and
 * the address from it and the instance, and repeats the subclass's Attempt until one succeeds or
 * the retries run out. Packet texts stay as written in the settings and are parsed again at each
 * detection, so Verify and DetectInstance share ParsePackage as the one rule for what is valid.
 */
#include "vestrel/pkg/plugin/outlierdetection/utils/utils.h"

#include <charconv>

#include "framework/cx_common/retry.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/error.h"

namespace vestrel::plugin::outlierdetection::utils {

namespace {

cx_common::Error Invalid(std::string text) { return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::move(text)); }

// A plain number or a quoted text: both are what the key means.
void ReadPackageText(const config::YamlReader& in, std::string_view key, std::string& out) {
  auto raw = in.Raw(key);
  // A missing key leaves `out` as it was, so a packet that is not set stays empty.
  if (!raw) return;
  if (raw->kind() == cx_config::Value::Kind::Int) {
    // Written back in decimal, so the integer 16 becomes "16", which ParsePackage reads in base 10
    // to the same value.
    out = std::to_string(raw->AsInt());
    return;
  }
  in.Text(key, out);
}

}  // namespace

cx_common::Result<std::string> GetAddressByInstance(const model::Instance* instance) {
  if (!instance) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "Nil Instance");
  if (instance->GetHost().empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "Instance Host Should Not Be Empty");
  }
  // Port 0 counts as not set. The null check has to come first, as the later ones read the
  // instance.
  if (instance->GetPort() == 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "Instance Port Illegal");
  return instance->GetHost() + ":" + std::to_string(instance->GetPort());
}

std::optional<uint32_t> ParsePackage(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  // A prefix counts only with something behind it. "0x" alone falls through to the leading-zero
  // case, where "x" is no octal digit and is refused; "0" alone stays decimal and gives 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    digits = text.substr(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8;
    digits = text.substr(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    digits = text.substr(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  // Parsing into 64 bits lets 4294967296 be read and then refused by the 32-bit check; still
  // longer numbers fail in from_chars. It must also stop exactly at the end, which refuses "16 "
  // and "0x1g", and it takes no sign for an unsigned type, which refuses "-1".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<Packages> ConvertPackageConf(std::string_view send, std::string_view receive) {
  if (send.empty() || receive.empty()) return std::nullopt;
  auto s = ParsePackage(send);
  auto r = ParsePackage(receive);
  if (!s || !r) return std::nullopt;
  // Shifts the wanted byte to the bottom and lets the cast keep the low 8 bits, whatever the
  // host's byte order: 0x01020304 gives 01 02 03 04, and 16 gives 00 00 00 10.
  auto bytes = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return Packages{bytes(*s), bytes(*r)};
}

// The entry, its healthCheck section and the named record may each be absent, and each gap leads
// to `own`. A record that is found is returned whole; nothing from `own` is merged into it here.
std::shared_ptr<config::PluginConfig> GetPluginConfig(const config::ConfigurationImpl& cfg,
                                                      const std::shared_ptr<config::PluginConfig>& own,
                                                      std::string_view name, const model::Instance& instance) {
  if (const auto* entry = cfg.GetConsumer()->GetServiceSpecific(instance.GetNamespace(), instance.GetService())) {
    if (const auto* section = entry->GetHealthCheck()) {
      if (auto record = section->GetPluginConfig(name)) return record;
    }
  }
  return own;
}

cx_common::Error AddressError(std::string_view detector, const cx_common::Error& reason) {
  return model::NewSDKError(model::ErrCodeInstanceInfoError,
                            cx_common::Error(cx_common::ErrorKind::kInvalidArgument,
                                             "Face Error In DetectInstance By " + std::string(detector) + ":" +
                                                 reason.Text()),
                            "");
}

bool IsEnable(const config::ConfigurationImpl& cfg) {
  // A configuration without a global or system section counts as not in agent mode, so detection
  // stays on.
  return !(cfg.GetGlobal() && cfg.GetGlobal()->GetSystem() && cfg.GetGlobal()->GetSystem()->GetMode() == config::ModeWithAgent);
}

std::shared_ptr<DetectResultImp> NewResult(std::string type, model::RetStatus status, cx_common::WallTime at,
                                           model::InstancePtr instance) {
  auto r = std::make_shared<DetectResultImp>();
  r->DetectType = std::move(type);
  r->RetStatus = status;
  r->DetectTime = at;
  r->DetectInstance = std::move(instance);
  return r;
}

// Has to run before Verify, which refuses 0. A zero time-out, written or left out, becomes 100 ms;
// a negative one is kept for Verify to report.
void PacketConfig::SetDefault() {
  if (Timeout == std::chrono::nanoseconds(0)) Timeout = kDefaultTimeout;
}

// Goes through all checks before answering, so one start-up shows every wrong setting. Empty
// packet texts pass, as sending no packet is a valid setting.
cx_common::Status PacketConfig::Verify() {
  model::CollectedError errs;
  if (Timeout <= std::chrono::nanoseconds(0)) errs.Append(Invalid(protocol_ + " Timeout Must Be Greater Than 0ms"));
  if (RetryTimes < 0) errs.Append(Invalid(protocol_ + " RetryTimes Must Be Greater Than Or Equal 0"));
  if (!SendPackgeConf.empty() && !ParsePackage(SendPackgeConf)) {
    errs.Append(Invalid(protocol_ + " SendPackage Should Be 4 Bytes, like 0x12345678"));
  }
  if (!CheckPackageConf.empty() && !ParsePackage(CheckPackageConf)) {
    errs.Append(Invalid(protocol_ + " ExceptPackage Should Be 4 Bytes, like 0x12345678"));
  }
  return errs.ToStatus();
}

config::YamlNode PacketConfig::ToYaml() const {
  auto n = config::YamlNode::Map();
  n.Add("timeout", config::YamlNode::Duration(Timeout));
  n.Add("retry", config::YamlNode::Int(RetryTimes));
  n.Add("send", config::YamlNode::Text(SendPackgeConf));
  n.Add("receive", config::YamlNode::Text(CheckPackageConf));
  return n;
}

void PacketConfig::FromYaml(const config::YamlReader& in) {
  in.Duration("timeout", Timeout);
  in.Int("retry", RetryTimes);
  ReadPackageText(in, "send", SendPackgeConf);
  ReadPackageText(in, "receive", CheckPackageConf);
}

cx_common::Status PacketDetector::Init(const InitContext& ctx) {
  if (auto s = PluginBase::Init(ctx); !s) return s;
  if (!ctx.Config) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, Name() + ": init without configuration");
  // Kept as a plain pointer and read at each detection, so the configuration must outlive the
  // detector.
  wholeCfg_ = ctx.Config;
  auto own = ctx.Config->GetConsumer()->GetOutlierDetectionConfig()->GetPluginConfig(Name());
  cfg_ = std::dynamic_pointer_cast<PacketConfig>(own);
  // A record of another kind under this name is an error, while a missing one is replaced by
  // defaults below. Either way `cfg_` is set once Init succeeds, which DetectInstance and Timeout
  // rely on.
  if (own && !cfg_) {
    return cx_common::Fail(cx_common::ErrorKind::kInternal,
                           Name() + ": the healthCheck section holds " + std::string(own->KindName()) + " under " + Name());
  }
  if (!cfg_) {
    cfg_ = NewSection();
    cfg_->SetDefault();
  }
  return cx_common::Ok();
}

DetectOutcome PacketDetector::DetectInstance(const model::InstancePtr& instance) {
  const std::string name = Name();
  auto section = cfg_;
  if (instance) {
    if (auto own = std::dynamic_pointer_cast<PacketConfig>(GetPluginConfig(*wholeCfg_, cfg_, name, *instance))) {
      section = own;
    }
  }
  const auto packages = ConvertPackageConf(section->SendPackgeConf, section->CheckPackageConf);
  // Comes before the address check, so a detector that needs packets gives an empty outcome,
  // neither result nor error, even for an unusable address.
  if (!packages && !ProbesWithoutPackets()) return {};
  // Read before the first attempt, so the result carries the time the detection began, not when it
  // ended.
  const auto detectTime = wallClock_->WallNow();
  auto address = GetAddressByInstance(instance.get());
  // A null instance ends here as well, which is why the attempts below may use it unchecked.
  if (!address) {
    return {FailsUnusableAddresses() ? NewResult(name, model::RetFail, detectTime, instance) : nullptr,
            AddressError(name, address.error())};
  }
  // RetryTimes more probes after a failed one, back to back.
  model::RetStatus status = model::RetFail;
  // RetryTimes 2 allows three attempts. A negative count makes none and leaves the failure set
  // above.
  if (section->RetryTimes >= 0) {
    (void)cx_common::Retry(cx_common::Background(), *cx_common::SystemClock(),
                           cx_common::RetryPolicy::Fixed(section->RetryTimes + 1, cx_common::Duration::zero()),
                           [&](int) -> cx_common::Status {
                             // `status` keeps the last attempt's answer, so Retry's own result can
                             // be dropped; the error returned below only asks for another attempt.
                             status = Attempt(instance->GetHost(), instance->GetPort(), *address, packages);
                             if (status == model::RetSuccess) return cx_common::Ok();
                             return cx_common::Fail("probe failed");
                           });
  }
  return {NewResult(name, status, detectTime, instance), std::nullopt};
}

}  // namespace vestrel::plugin::outlierdetection::utils
