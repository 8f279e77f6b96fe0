/*
 * Pins down how an API request is built and how its answer is read, by comparing literal texts.
 * The first half sets method, scheme, host and parameters on a BaseRequest and checks the URL, the
 * body and the parameter map that result. The second half feeds answer bodies to the error parser
 * and to a response type through ParseFromHttpResponse. The request and response types defined
 * here exist to drive Flatten and FromJson. Each test builds its own objects, so none depends on
 * the order they run in.
 */
#include "quenlorcloud/common/http/request.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "quenlorcloud/common/http/json.h"

namespace quenlorcloud::common::http {
namespace {

TEST(BaseRequestTest, MethodAndSchemeNormalise) {
  struct Case {
    // Letter case is ignored, and the unsupported "PUT" falls back to GET just as the empty text
    // does.
    std::string in, want;
  } methods[] = {{"post", "POST"}, {"POST", "POST"}, {"Post", "POST"}, {"GET", "GET"}, {"PUT", "GET"}, {"", "GET"}};
  for (const auto& c : methods) {
    BaseRequest r;
    r.SetHttpMethod(c.in);
    EXPECT_EQ(r.GetHttpMethod(), c.want) << c.in;
  }
  struct Case2 {
    // An unknown or empty scheme falls back to "https", so plain "http" is used only when it is
    // asked for.
    std::string in, want;
  } schemes[] = {{"HTTPS", "https"}, {"ftp", "https"}, {"HTTP", "http"}, {"http", "http"}, {"", "https"}};
  for (const auto& c : schemes) {
    BaseRequest r;
    r.SetScheme(c.in);
    EXPECT_EQ(r.GetScheme(), c.want) << c.in;
  }
}

TEST(BaseRequestTest, HeaderDomainsAndUrls) {
  BaseRequest r;
  r.Init().WithApiInfo("dravo", "2018-03-19", "MAListJobs");
  EXPECT_EQ(r.GetPath(), "/");
  std::map<std::string, std::string> h{{"X-A", "1"}};
  r.SetHeader(&h);
  // A null pointer must leave the headers set just before in place.
  r.SetHeader(nullptr);
  EXPECT_EQ(r.GetHeader(), h);

  EXPECT_EQ(r.GetServiceDomain("dravo"), "dravo." + std::string(kRootDomain));
  // Until a root domain is set on the request, kRootDomain completes the service's host name.
  r.SetRootDomain("example.test");
  EXPECT_EQ(r.GetServiceDomain("dravo"), "dravo.example.test");

  r.SetDomain("h.test");
  r.SetScheme("http");
  // Keys are given out of order and values hold reserved characters, so the texts below show both
  // the sorting and the escaping.
  r.GetParams() = {{"b", "x y"}, {"a", "1&2"}};
  r.SetHttpMethod("GET");
  EXPECT_EQ(r.GetUrl(), "http://h.test/?a=1%262&b=x+y");
  // The current method decides where the parameters travel: with GET they are the query and the
  // body is empty. Switching to POST moves the same encoded text into the body and leaves the URL
  // bare.
  EXPECT_EQ(r.GetBodyReader(), "");
  r.SetHttpMethod("POST");
  EXPECT_EQ(r.GetUrl(), "http://h.test/");
  EXPECT_EQ(r.GetBodyReader(), "a=1%262&b=x+y");
}

TEST(FormEncodingTest, SortedAndEscaped) {
  EXPECT_EQ(GetUrlQueriesEncoded({}), "");
  // Sorting goes by byte value, so "A" comes before "m". The marks - _ . ~ stay as they are, '/'
  // is escaped, and é becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(GetUrlQueriesEncoded({{"z", "a b"}, {"A", "&"}, {"m", "-_.~/é"}}), "A=%26&m=-_.~%2F%C3%A9&z=a+b");
}

TEST(CommonParamsTest, FilledAndOverwritten) {
  BaseRequest r;
  r.Init().WithApiInfo("dravo", "", "MAPing");
  // A stale value put in beforehand shows that completing the parameters replaces what is there.
  r.GetParams()["Timestamp"] = "old";
  CompleteCommonParams(r, "", "", 1700000000, 42);
  // Comparing the whole map also proves what is absent: an empty version adds no Version key,
  // while an empty region is still sent as an empty Region.
  EXPECT_EQ(r.GetParams(), (Params{{"Region", ""},
                                   {"Action", "MAPing"},
                                   {"Timestamp", "1700000000"},
                                   {"Nonce", "42"},
                                   {"RequestClient", std::string(kRequestClient)}}));
  r.WithApiInfo("dravo", "2018-03-19", "MAPing");
  // All 64 bits are set to show that the top one is dropped: 2^64 - 1 goes out as 2^63 - 1. This
  // second call on the same request must also replace the first call's values.
  CompleteCommonParams(r, "ap-x", "lister", 1700000001, ~uint64_t{0});
  EXPECT_EQ(r.GetParams().at("Version"), "2018-03-19");
  EXPECT_EQ(r.GetParams().at("Region"), "ap-x");
  EXPECT_EQ(r.GetParams().at("Timestamp"), "1700000001");
  EXPECT_EQ(r.GetParams().at("Nonce"), "9223372036854775807");  // 63 bits
  EXPECT_EQ(r.GetParams().at("RequestClient"), std::string(kRequestClient) + ": lister");
}

// A list inside a record makes the flattened keys nest twice, as in Filters.0.Values.0.
struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};

// The defaults alone supply the test's data. Empty and Absent are there to be left out of the
// result, and the second filter has no values so that an empty list is covered too.
class ListRequest : public BaseRequest {
 public:
  std::string Empty;
  std::optional<std::string> Absent;
  std::optional<int64_t> Limit = 10;
  bool Desc = true;
  double Ratio = 0.1;
  std::vector<std::string> Ids = {"a", ""};
  std::vector<Filter> Filters = {{"n0", {"v"}}, {"n1", {}}};

  // ConstructParams reaches this with the flattener to fill. A nested callback gets a flattener of
  // its own whose keys continue the outer one, so Size written inside Page ends up as Page.Size.
  cx_common::Status Flatten(Flattener& f) const override {
    f.Text("Empty", Empty);
    f.Text("Absent", Absent);
    f.Optional("Limit", Limit, &Flattener::Int);
    f.Bool("Desc", Desc);
    f.Double("Ratio", Ratio);
    f.TextList("Ids", Ids);
    f.RecordList<Filter>("Filters", Filters, [](Flattener& sub, const Filter& x) {
      sub.Text("Name", x.Name);
      sub.TextList("Values", x.Values);
    });
    f.Nested("Page", [](Flattener& sub) { sub.Uint("Size", 5); });
    return cx_common::Ok();
  }
};

TEST(FlattenTest, KeysAndValues) {
  ListRequest r;
  r.Init();
  ASSERT_TRUE(ConstructParams(r));
  // An empty member is dropped, but an empty list element is kept: Ids.1 stays with an empty
  // value, so the indexes still match the list. Filters.1 has no Values key because its list is
  // empty.
  EXPECT_EQ(r.GetParams(), (Params{{"Limit", "10"},
                                   {"Desc", "true"},
                                   {"Ratio", "0.1"},
                                   {"Ids.0", "a"},
                                   {"Ids.1", ""},
                                   {"Filters.0.Name", "n0"},
                                   {"Filters.0.Values.0", "v"},
                                   {"Filters.1.Name", "n1"},
                                   {"Page.Size", "5"}}));
}

TEST(ErrorParsingTest, Forms) {
  // Member names match in any letter case. An Error whose code and message are both empty counts
  // as no error, as does a body with neither form. In the older flat form a non-zero code marks
  // the error, codeDesc becomes its Code and the request id stays empty.
  struct Case {
    std::string body;
    std::optional<QuenlorCloudSDKError> want;  // Message compared by prefix for parse errors
  } cases[] = {
      {R"({"Response":{"Error":{"Code":"InvalidParameter","Message":"bad"},"RequestId":"r1"}})",
       QuenlorCloudSDKError{"InvalidParameter", "bad", "r1"}},
      {R"({"response":{"error":{"code":"X","message":"m"},"requestid":"r2"}})", QuenlorCloudSDKError{"X", "m", "r2"}},
      {R"({"Response":{"Error":{"Code":"","Message":""},"RequestId":"r3"}})", std::nullopt},
      {R"({"Response":{"RequestId":"r4"},"code":0})", std::nullopt},
      {R"({"code":4000,"message":"old style","codeDesc":"InvalidParameter.Old"})",
       QuenlorCloudSDKError{"InvalidParameter.Old", "old style", ""}},
      {R"({"extra":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseErrorFromHTTPResponse(c.body);
    EXPECT_EQ(got, c.want) << c.body;
  }
  // A body that cannot be understood must give an error, not nullopt, or it would pass for
  // success. This covers text that is not JSON as well as valid JSON of the wrong shape, such as a
  // code given as a string.
  for (std::string bad : {std::string(""), std::string("<html>oops</html>"), std::string(R"({"code":"4000"})"),
                          std::string(R"({"Response":"x"})"), std::string("[1]")}) {
    auto got = ParseErrorFromHTTPResponse(bad);
    ASSERT_TRUE(got.has_value()) << bad;
    EXPECT_EQ(got->Code, "ClientError.ParseJsonError") << bad;
    EXPECT_TRUE(got->Message.starts_with("Fail to parse json content: " + bad + ", because: ")) << got->Message;
    EXPECT_GT(got->Message.size(), ("Fail to parse json content: " + bad + ", because: ").size()) << "no reason given";
    EXPECT_EQ(got->RequestId, "");
  }
}

class PingResponse : public BaseResponse {
 public:
  std::string RequestId;
  // Starts at -1 so that a test can tell a decoded count from one never written.
  int64_t Count = -1;
  cx_common::Status FromJson(std::string_view body) override {
    auto j = ParseJson(body);
    if (!j) return cx_common::Fail(j.error());
    auto resp = ReadObject(*j, "Response");
    if (!resp) return cx_common::Fail(resp.error());
    // With no Response object there is nothing to decode, and the members keep their defaults.
    if (*resp == nullptr) return cx_common::Ok();
    if (auto s = ReadText(**resp, "RequestId", RequestId); !s) return s;
    return ReadInt(**resp, "Count", Count);
  }
};

TEST(ResponseParsingTest, StatusErrorAndDecode) {
  PingResponse ok;
  // The lower-case "count" must still fill Count.
  EXPECT_EQ(ParseFromHttpResponse(200, "200 OK", R"({"Response":{"count":3,"RequestId":"r"}})", ok), std::nullopt);
  EXPECT_EQ(ok.Count, 3);
  EXPECT_EQ(ok.RequestId, "r");

  // The status is judged before the body is decoded: although the JSON is well formed, Count keeps
  // its -1.
  PingResponse unavailable;
  auto e = ParseFromHttpResponse(503, "503 Service Unavailable", R"({"Response":{"RequestId":"r"}})", unavailable);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Code, "ClientError.HttpStatusCodeError");
  EXPECT_EQ(e->Message, R"(Request fail with http status code: 503 Service Unavailable, with body: {"Response":{"RequestId":"r"}})");
  EXPECT_EQ(unavailable.Count, -1);

  // A member of the wrong type is reported under the same code as broken JSON, with the member
  // named in the message.
  PingResponse mistyped;
  auto m = ParseFromHttpResponse(200, "200 OK", R"({"Response":{"Count":"three"}})", mistyped);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Code, "ClientError.ParseJsonError");
  EXPECT_NE(m->Message.find("member Count: expected an integer"), std::string::npos) << m->Message;

  // A service error can arrive with status 200. Its request id goes into the error, and the
  // response object is left unfilled.
  PingResponse service;
  auto s = ParseFromHttpResponse(200, "200 OK", R"({"Response":{"Error":{"Code":"LimitExceeded","Message":"m"},"RequestId":"q"}})", service);
  EXPECT_EQ(s, (QuenlorCloudSDKError{"LimitExceeded", "m", "q"}));
  EXPECT_EQ(service.RequestId, "");
}

// The two ends differ for floating-point input. -2^63 is itself a double and is accepted, but the
// highest value, 2^63 - 1, is not: converted to double it rounds up to 2^63, so a check against
// the converted maximum must refuse equality too.
TEST(ReadIntTest, WholeNumbersOfTheSixtyFourBitRangeOnly) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;  // nullopt: "integer out of range"
  } cases[] = {
      {"3", 3},
      {"-3", -3},
      {"3.0", 3},
      {"1e3", 1000},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},   // unsigned, one past the highest
      {"18446744073709551615", std::nullopt},  // unsigned, would read as -1
      {"9223372036854775808.0", std::nullopt},
      {"-9223372036854777856.0", std::nullopt},  // the next double below the lowest
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON so that the parser picks the number's type: "3" is read
    // as an integer, "3.0" and "1e3" as floating point.
    auto doc = nlohmann::json::parse(std::string(R"({"n":)") + c.value + "}");
    // No case expects 42, so finding it afterwards proves that a refused value wrote nothing.
    int64_t got = 42;
    auto st = ReadInt(doc, "n", got);
    if (c.want) {
      ASSERT_TRUE(st) << c.value << ": " << st.error().Text();
      EXPECT_EQ(got, *c.want) << c.value;
    } else {
      ASSERT_FALSE(st) << c.value << " read as " << got;
      EXPECT_EQ(st.error().Text(), "member n: integer out of range") << c.value;
      EXPECT_EQ(got, 42) << c.value << ": the value is left alone";
    }
  }
  // The older error form's code is read so: a code out of range fails the answer's parsing.
  auto e = ParseErrorFromHTTPResponse(R"({"code":1e300,"message":"m","codeDesc":"X"})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Code, "ClientError.ParseJsonError");
  EXPECT_NE(e->Message.find("member code: integer out of range"), std::string::npos) << e->Message;
}

}  // namespace
}  // namespace quenlorcloud::common::http
