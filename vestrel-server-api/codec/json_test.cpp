// The registry's JSON form as the cache files hold it: names, bare wrappers, left-out defaults,
// enum names, the reader's tolerance of unknown members, and whole rule sets of both breaker
// forms carried through binary and JSON unchanged.
#include "framework/cx_common/json.h"
#include "vestrel-server-api/codec/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "v1/model/circuitbreaker.pb.h"
#include "v1/model/circuitbreaker_v2.pb.h"
#include "v1/model/model.pb.h"
#include "v1/model/routing.pb.h"
#include "v1/model/service.pb.h"
#include "v2/model/location.pb.h"
#include "v2/model/nearby_route.pb.h"
#include "v2/model/routing.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using vestrel_server_api::codec::FromJson;
using vestrel_server_api::codec::ToJson;

// Turns a write failure into a recorded test failure and yields "", so the caller's comparison
// still runs and shows what was expected instead of reading an absent value.
std::string Json(const Message& m) {
  auto out = ToJson(m);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out.value_or("");
}

TEST(RegistryJson, InstanceKeysMixSnakeAndCamelCaseAsTheRegistryNamesThem) {
  api::v1::model::Instance i;
  i.mutable_vpc_id()->set_value("vpc-1");
  i.mutable_host()->set_value("10.0.0.1");
  i.mutable_port()->set_value(8080);
  i.mutable_enable_health_check()->set_value(true);
  i.mutable_health_check()->set_type(api::v1::model::HealthCheck::HEARTBEAT);
  i.mutable_health_check()->mutable_heartbeat()->mutable_ttl()->set_value(5);
  i.mutable_logic_set()->set_value("set-a");
  i.mutable_service_token()->set_value("tok");
  i.mutable_dynamic_weight()->set_value(30);
  const std::string text = Json(i);
  // Comparing parsed values makes this check independent of key order and line breaks, which lets
  // the expected text span two lines. The exact text is pinned by the tests that compare strings.
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"vpc_id":"vpc-1","host":"10.0.0.1","port":8080,"enableHealthCheck":true,
      "healthCheck":{"type":"HEARTBEAT","heartbeat":{"ttl":5}},"logic_set":"set-a","service_token":"tok","dynamic_weight":30})"));
  // This works because no value set above contains a space, so one found in the text could come
  // only from the printer. Keep it so when adding fields.
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact: " << text;

  api::v1::model::Instance back;
  ASSERT_TRUE(FromJson(text, &back).has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(i, back));
}

TEST(RegistryJson, SmallRecordsPrintExactly) {
  struct Case {
    // The message types differ from case to case, so each is built behind the common base
    // `Message`. The pointer to the concrete type that a lambda returns converts to the base
    // pointer through std::function.
    const char* what;
    std::function<std::unique_ptr<Message>()> make;
    std::string json;
  };
  // The texts are compared character for character, so key order and quoting count here, unlike in
  // the instance test above.
  const Case cases[] = {
      {"v1 Location with region only: one key, a bare string",
       [] {
         auto m = std::make_unique<api::v1::model::Location>();
         m->mutable_region()->set_value("x");
         return m;
       },
       R"({"region":"x"})"},
      {"v2 Location ids keep their case",
       [] {
         auto m = std::make_unique<api::v2::model::Location>();
         m->set_regionid(7);
         m->set_campusid(9);
         return m;
       },
       R"({"regionID":7,"campusID":9})"},
      {"v1 Destination weight 100 is the bare number",
       [] {
         auto m = std::make_unique<api::v1::model::Destination>();
         m->mutable_weight()->set_value(100);
         return m;
       },
       R"({"weight":100})"},
      {"v1 Destination weight present at 0 is still written",
       [] {
         auto m = std::make_unique<api::v1::model::Destination>();
         // The wrapper is a submessage with presence of its own. Touching it through
         // mutable_weight() marks it present, so a weight of 0 is written, while the plain zero
         // times of the v2 Routing case vanish.
         m->mutable_weight()->set_value(0);
         return m;
       },
       R"({"weight":0})"},
      {"v2 Routing with ctime and mtime 0 writes neither",
       [] {
         auto m = std::make_unique<api::v2::model::Routing>();
         m->set_service("svc");
         m->set_ctime(0);
         m->set_mtime(0);
         return m;
       },
       R"({"service":"svc"})"},
      {"v2 Routing times are 64-bit: quoted",
       [] {
         auto m = std::make_unique<api::v2::model::Routing>();
         // The value needs more than 32 bits. The JSON mapping quotes 64-bit integers because many
         // JSON readers hold numbers as doubles, which are exact only up to 2^53.
         m->set_ctime(1700000000123);
         return m;
       },
       R"({"ctime":"1700000000123"})"},
      {"routing Source keeps the underscore, Route does not",
       [] {
         auto m = std::make_unique<api::v1::model::Route>();
         auto* s = m->add_sources();
         // These two fields have JSON names with an underscore, while health_threshold and
         // degrade_action on the same Route come out in camel case. The spelling is set field by
         // field, so it can't be derived from the C++ accessor.
         s->mutable_to_service()->set_value("callee");
         s->mutable_to_namespace()->set_value("ns");
         m->mutable_health_threshold()->set_value(20);
         m->set_degrade_action(api::v1::model::Route::TO_NEXT_PRIORITY);
         return m;
       },
       R"({"sources":[{"to_service":"callee","to_namespace":"ns"}],"healthThreshold":20,"degradeAction":"TO_NEXT_PRIORITY"})"},
      {"Routing service_token and the nearby lists",
       [] {
         auto m = std::make_unique<api::v1::model::Routing>();
         m->mutable_service_token()->set_value("t");
         m->add_nearby_inbounds()->mutable_config()->set_match_level("zone");
         return m;
       },
       R"({"service_token":"t","nearbyInbounds":[{"config":{"matchLevel":"zone"}}]})"},
      {"nearby route camel names and a signed priority",
       [] {
         auto m = std::make_unique<api::v2::model::NearyRoute>();
         m->mutable_config()->set_max_match_level("region");
         m->mutable_config()->set_health_threshold(10);
         m->mutable_config()->set_enable_weight(true);
         m->add_rules()->add_destinations()->set_priority(-1);
         return m;
       },
       R"({"config":{"maxMatchLevel":"region","healthThreshold":10,"enableWeight":true},"rules":[{"destinations":[{"priority":-1}]}]})"},
      {"an enum number without a name is written as the number",
       [] {
         auto m = std::make_unique<api::v1::model::MatchString>();
         // Proto3 enums are open: the field holds any int32, so 7 is stored as it is and printed
         // as a bare number for want of a name.
         m->set_type(static_cast<api::v1::model::MatchString::MatchStringType>(7));
         return m;
       },
       R"({"type":7})"},
      {"the zero enum value is a default: left out",
       [] {
         auto m = std::make_unique<api::v1::model::MatchString>();
         m->set_type(api::v1::model::MatchString::EXACT);
         // EXACT is the zero value and drops out, but the wrapped empty string is present and so
         // prints as "". Both halves of the rule show in one record.
         m->mutable_value()->set_value("");
         return m;
       },
       R"({"value":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = c.make();
    EXPECT_EQ(Json(*m), c.json);
    // New() makes an empty message of the same concrete type as `*m`, owned by the caller, hence
    // the unique_ptr.
    std::unique_ptr<Message> back(m->New());
    // Reads the expected text, not the printed one, so the reader is checked even when the
    // writer's comparison above has failed.
    ASSERT_TRUE(FromJson(c.json, back.get()).has_value());
    // Equality takes account of presence for submessages: a weight wrapper lost on the way would
    // differ from one present at 0, though both read as 0.
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
  }
}

TEST(RegistryJson, UnknownMembersAreSkippedByThisReaderOnly) {
  // The unknown member holds a nested object and a list and stands between two known ones, so the
  // reader has to skip the whole subtree and then go on to pick up `zone`.
  const std::string text = R"({"region":"x","newerField":{"a":[1,2]},"zone":"z"})";
  api::v1::model::Location viaCodec;
  ASSERT_TRUE(FromJson(text, &viaCodec).has_value());
  EXPECT_EQ(viaCodec.region().value(), "x");
  EXPECT_EQ(viaCodec.zone().value(), "z");
  // The library's own default refuses the same text: the codec's reader setting is what lets a
  // newer registry's cache file through.
  api::v1::model::Location viaDefault;
  EXPECT_FALSE(google::protobuf::util::JsonStringToMessage(text, &viaDefault).ok());
}

TEST(RegistryJson, ABadTextFailsClearlyAndQuotesNothingOfIt) {
  // The texts fail in different ways. A syntax error may bring a copy of the input after a line
  // break, which Reason cuts off at the first newline. A value that does not fit may be quoted
  // within the first line: there "invalid value V for type T" is shortened to "invalid value for
  // type T".
  const char* const cases[] = {
      R"({"service_token":"s3cr3t-value" "host":"h"})",    // missing comma
      R"({"service_token":"s3cr3t-value","port":"many"})",  // wrong type
      R"({"service_token":"s3cr3t-value")",                 // cut short
      R"(["s3cr3t-value"])",                                // not an object
      R"({"port":"s3cr3t-value"})",                         // the value itself does not fit
      R"({"service_token":"s3cr3t-value"} trailing)",       // more after the record
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    api::v1::model::Instance i;
    // An earlier value is put in so that the size check below also proves that old content is
    // gone, not just that nothing new was added.
    i.mutable_host()->set_value("earlier");
    const auto st = FromJson(text, &i);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
    EXPECT_NE(st.error().Message().find("api.v1.model.Instance"), std::string::npos) << st.error().Message();
    // Searches for the start of the secret, not the whole of it, so that a shortened quotation is
    // caught too.
    EXPECT_EQ(st.error().Message().find("s3cr3t"), std::string::npos) << st.error().Message();
    // In the "port":"many" case the token comes before the field that fails and may already be
    // stored by then, which is why FromJson clears the message again after an error. Size 0 means
    // that no field is left set.
    EXPECT_EQ(i.ByteSizeLong(), 0u) << "left cleared, not half filled";
  }
  // The reason still names the field that did not fit.
  api::v1::model::Instance i;
  const auto st = FromJson(R"({"port":"s3cr3t-value"})", &i);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("port"), std::string::npos) << st.error().Message();
}

TEST(RegistryJson, ADurationBeyondTheMappingFailsToWrite) {
  api::v1::model::RecoverConfig r;
  // The mapping's limit is 10,000 years of 365.25 days: 10,000 * 31,557,600 s = 315,576,000,000 s.
  // This is one second more; the int64 field itself holds it without trouble, so the failure comes
  // from writing JSON.
  r.mutable_sleepwindow()->set_seconds(315576000001);  // past the ten thousand years JSON can say
  const auto out = ToJson(r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
}

TEST(RegistryJson, FirstBreakerFormWritesDurationsAndWrappedListsAsTheMappingSays) {
  api::v1::model::DestinationSet d;
  d.mutable_metricwindow()->set_seconds(1);
  // 1 s and 500,000,000 ns make "1.500s": the fraction is printed with three digits when
  // milliseconds are enough.
  d.mutable_metricwindow()->set_nanos(500000000);
  d.mutable_recover()->add_requestrateafterhalfopen()->set_value(10);
  d.mutable_recover()->add_requestrateafterhalfopen()->set_value(20);
  auto* special = d.mutable_policy()->mutable_errorrate()->add_specials();
  // The error codes are wrapped 64-bit integers, so their list elements come out quoted ("500",
  // "-1"), while the half-open rates above are bare numbers. In both lists the wrappers themselves
  // leave no trace in the text.
  special->add_errorcodes()->set_value(500);
  special->add_errorcodes()->set_value(-1);
  d.mutable_policy()->mutable_maxejectionpercent()->set_value(50);
  EXPECT_EQ(Json(d), R"({"metricWindow":"1.500s","recover":{"requestRateAfterHalfOpen":[10,20]},)"
                     R"("policy":{"errorRate":{"specials":[{"errorCodes":["500","-1"]}]},"maxEjectionPercent":50}})");
  // resource, type and scope at SUBSET, GLOBAL and ALL are defaults: on neither form.
  EXPECT_EQ(d.resource(), api::v1::model::DestinationSet::SUBSET);
  // 0x20 is the tag of field 4 as a varint: 4<<3|0 = 32. The search runs over all bytes, not just
  // tags, so a new value or a record length of 32 in this fixture would also make it fail.
  EXPECT_EQ(d.SerializeAsString().find('\x20'), std::string::npos) << "field 4 (resource) written";

  api::v1::model::CircuitBreaker cb;
  cb.mutable_service_namespace()->set_value("ns");
  EXPECT_EQ(Json(cb), R"({"serviceNamespace":"ns"})");
}

TEST(RegistryJson, SecondBreakerFormUsesLowerCamelEverywhere) {
  api::v1::model::CircuitBreakerRule rule;
  auto* src = rule.add_sources();
  src->mutable_to_namespace()->set_value("n");
  src->mutable_to_service()->set_value("s");
  auto* policy = rule.mutable_global_destination()->add_policies();
  // The JSON key follows the schema's spelling, `lables` included. Correcting it on one side alone
  // would break the match with existing texts.
  policy->mutable_lables_combine()->set_value(true);
  policy->add_error_rate_list("e1");
  // 1.5 has an exact binary form, so the float prints without rounding digits.
  rule.mutable_local_destination()->mutable_recover_config()->mutable_expansion_factor()->set_value(1.5f);
  (*rule.mutable_error_rate())["slow"].add_codes_list("504");
  EXPECT_EQ(Json(rule), R"({"sources":[{"toNamespace":"n","toService":"s"}],"errorRate":{"slow":{"codesList":["504"]}},)"
                        R"("globalDestination":{"policies":[{"lablesCombine":true,"errorRateList":["e1"]}]},)"
                        R"("localDestination":{"recoverConfig":{"expansionFactor":1.5}}})");
}

// Sets every field of `m` and of every record below it to a value other than its default: each
// singular field, two elements of each list, one entry of each map. Values count up, so that no
// two fields hold the same one.
void FillEverything(Message* m, int& n) {
  // Going through descriptor and reflection covers fields added to the schema later without a
  // change here. The recursion ends only because the schemas it is used on don't nest a record
  // inside itself; one that did would recurse without end.
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // A map field also counts as repeated, so is_map() has to be asked first for a map to get its
    // single entry.
    const int times = f->is_map() ? 1 : f->is_repeated() ? 2 : 1;
    for (int t = 0; t < times; ++t) {
      // Counted before use, so the first value is 1 and no number derived from it is 0, which a
      // plain field could not tell from being unset. The counter is shared by reference with the
      // nested calls.
      ++n;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Filled by hand because the general rule would give `seconds` a value below -2^40,
          // about -1.1 trillion, beyond the 315,576,000,000 either way that JSON can write. With n
          // = 7 the result is 7.250s.
          if (f->message_type()->full_name() == "google.protobuf.Duration") {
            Message* dur = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
            dur->GetReflection()->SetInt64(dur, dur->GetDescriptor()->FindFieldByName("seconds"), n);
            dur->GetReflection()->SetInt32(dur, dur->GetDescriptor()->FindFieldByName("nanos"), 250000000);
          } else {
            // For a map, AddMessage appends an entry record whose key and value are fields like
            // any others, so the recursion fills both. Wrappers are filled the same way, through
            // their inner `value`.
            FillEverything(f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f), n);
          }
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(m, f, "s" + std::to_string(n)) : r->SetString(m, f, "s" + std::to_string(n));
          break;
        case FieldDescriptor::CPPTYPE_BOOL: f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true); break;
        case FieldDescriptor::CPPTYPE_INT32: f->is_repeated() ? r->AddInt32(m, f, -n) : r->SetInt32(m, f, -n); break;
        case FieldDescriptor::CPPTYPE_INT64:
          // The offset of 2^40 puts the number outside 32 bits, so a cut to 32 bits would show in
          // the comparison. With n = 3 it is -1099511627779.
          f->is_repeated() ? r->AddInt64(m, f, -(int64_t{1} << 40) - n) : r->SetInt64(m, f, -(int64_t{1} << 40) - n);
          break;
        case FieldDescriptor::CPPTYPE_UINT32: f->is_repeated() ? r->AddUInt32(m, f, n) : r->SetUInt32(m, f, n); break;
        case FieldDescriptor::CPPTYPE_UINT64: f->is_repeated() ? r->AddUInt64(m, f, n) : r->SetUInt64(m, f, n); break;
        // A quarter is exact in binary, so the trip through decimal text gives back the same bits.
        case FieldDescriptor::CPPTYPE_FLOAT: f->is_repeated() ? r->AddFloat(m, f, n + 0.25f) : r->SetFloat(m, f, n + 0.25f); break;
        case FieldDescriptor::CPPTYPE_DOUBLE: f->is_repeated() ? r->AddDouble(m, f, n + 0.25) : r->SetDouble(m, f, n + 0.25); break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          // The first value of a proto3 enum is 0, so the last one declared serves as the
          // non-default. A singular enum field whose last value is 0 would stay unset and be
          // reported by FirstEmptyField.
          const int last = f->enum_type()->value(f->enum_type()->value_count() - 1)->number();
          f->is_repeated() ? r->AddEnumValue(m, f, last) : r->SetEnumValue(m, f, last);
          break;
        }
      }
    }
  }
}

// The path of the first field that holds nothing, "" when every field below `m` holds a value.
std::string FirstEmptyField(const Message& m, const std::string& path = "") {
  // Walks depth first and returns at the first gap, with a path such as ".policy.errorRate". List
  // elements add no index to it.
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const std::string here = path + "." + f->name();
    // Repeated fields, maps among them, have to be split off first: reflection's HasField is valid
    // for singular fields only, and FieldSize for repeated ones only.
    if (f->is_repeated()) {
      if (r->FieldSize(m, f) == 0) return here;
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        for (int k = 0; k < r->FieldSize(m, f); ++k) {
          if (auto sub = FirstEmptyField(r->GetRepeatedMessage(m, f, k), here); !sub.empty()) return sub;
        }
      }
    } else if (!r->HasField(m, f)) {
      return here;
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (auto sub = FirstEmptyField(r->GetMessage(m, f), here); !sub.empty()) return sub;
    }
  }
  return "";
}

TEST(RegistryJson, BothBreakerFormsRoundTripWholeThroughBinaryAndJson) {
  api::v1::model::CircuitBreaker first;
  api::v1::model::CircuitBreakerV2 second;
  for (Message* m : std::initializer_list<Message*>{&first, &second}) {
    SCOPED_TRACE(m->GetTypeName());
    int n = 0;
    FillEverything(m, n);
    // Guards the comparisons below: a field left unset on both sides would compare equal and prove
    // nothing about its trip.
    ASSERT_EQ(FirstEmptyField(*m), "") << "the fixture leaves a field empty";

    std::unique_ptr<Message> fromBinary(m->New());
    ASSERT_TRUE(fromBinary->ParseFromString(m->SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *fromBinary));

    const std::string text = Json(*m);
    std::unique_ptr<Message> fromJson(m->New());
    const auto st = FromJson(text, fromJson.get());
    // The error text is streamed only when the assertion fails, which is also the only time that
    // `st` holds an error.
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *fromJson)) << text;
    EXPECT_EQ(FirstEmptyField(*fromJson), "");
  }
}

TEST(RegistryJson, AMapEntryWithoutAValueReadsAsAnEmptyRecord) {
  // CircuitBreakerRule field 6 (error_rate), one entry holding only its key "k".
  const std::string bytes("\x32\x03\x0a\x01k", 5);
  api::v1::model::CircuitBreakerRule rule;
  // 0x32 is 6<<3|2, a length-delimited field 6, and 3 bytes follow: 0A 01 'k', the entry's field
  // 1. Field 2, the value, is missing, and the parser supplies an empty record for it instead of
  // dropping the entry.
  ASSERT_TRUE(rule.ParseFromString(bytes));
  ASSERT_EQ(rule.error_rate().size(), 1u);
  EXPECT_EQ(rule.error_rate().at("k").ByteSizeLong(), 0u);
  // An entry is written even when its value is empty, since the key itself carries information;
  // hence {} and not a left-out member.
  EXPECT_EQ(Json(rule), R"({"errorRate":{"k":{}}})");
}

TEST(RegistryJson, DegradeActionWithoutANameSurvivesBinaryAndJson) {
  api::v1::model::Route route;
  // 0x20 is 4<<3|0, a varint in field 4. The length is given explicitly, as for any binary text
  // that might come to hold a zero byte.
  ASSERT_TRUE(route.ParseFromString(std::string("\x20\x09", 2)));  // field 4 = 9
  EXPECT_EQ(static_cast<int>(route.degrade_action()), 9);
  EXPECT_EQ(route.SerializeAsString(), std::string("\x20\x09", 2));
  EXPECT_EQ(Json(route), R"({"degradeAction":9})");
  api::v1::model::Route back;
  // The reader accepts a number in place of an enum name, known or not, which closes the circle
  // with the text written above.
  ASSERT_TRUE(FromJson(R"({"degradeAction":9})", &back).has_value());
  EXPECT_EQ(static_cast<int>(back.degrade_action()), 9);
}

}  // namespace
