// vabo-cli's URL commands judged by the stand-in: a presigned URL printed alone and then used
// by a plain client, and an upload from a URL that the outbound-safe client refuses.
#include <gtest/gtest.h>

#include <sstream>

#include "framework/fennic/curl_transport.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"

namespace testing_vabo {
namespace {

// Checks the two commands that deal in URLs, each against a fresh server made by Start, which also
// puts the secret key in the environment. The presign test takes the printed URL and fetches it
// with a transport that knows no credentials, so the URL alone must carry the signature. The other
// test gives source URLs that must be refused and uses the journal to see which requests still
// reached the server.
constexpr char kUrlsId[] = "AKIDcliurls";
constexpr char kUrlsKey[] = "cli-urls-secret-key";

// A stand-in knowing the command line's credentials, which the command reads from the environment.
cx_common::Result<std::unique_ptr<Server>> Start() {
  Options o;
  o.credentials = {{kUrlsId, kUrlsKey}};
  o.default_bucket = "bk-1250000000";
  setenv(tools::vabo_cli::command::kSecretKeyEnv, kUrlsKey, 1);
  return Server::Start(o);
}

TEST(VaboCliURLs, PresignPrintsOnlyAUsableURL) {
  auto server = Start();
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->PutObject("bk-1250000000", "dir/a b", "presigned bytes"));
  // Both forms of the signature in the URL go through the same checks; they differ in whether
  // there is a single "sign" parameter.
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged);
    std::vector<std::string> args = {"presign", "GET",      "dir/a b", "--expires", "60", "-endpoint",
                                     (*server)->Endpoint(), "-secret-id", kUrlsId};
    if (merged) args.push_back("--merged");
    std::ostringstream out, err;
    ASSERT_EQ(tools::vabo_cli::command::Run(args, out, err), 0) << err.str();
    EXPECT_TRUE(err.str().empty());
    std::string url = out.str();
    ASSERT_TRUE(url.ends_with("\n"));
    // Exactly one newline is expected, at the end. Once it is removed, finding another would mean
    // that something besides the URL was printed.
    url.pop_back();
    EXPECT_EQ(url.find('\n'), std::string::npos);
    // The slash in the key stays a slash here and only the space is escaped.
    EXPECT_TRUE(url.starts_with((*server)->Endpoint() + "/dir/a%20b?")) << url;
    // The parameter may be first or later in the query, hence the two searches. The result is
    // compared with merged, so the plain form must not contain it.
    EXPECT_EQ(url.find("&sign=") != std::string::npos || url.find("?sign=") != std::string::npos, merged) << url;
    EXPECT_EQ(url.find(kUrlsKey), std::string::npos);

    fennic::Request req;
    req.url = url;
    auto res = fennic::NewCurlTransport()->Send(std::move(req));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(fennic::ReadAll(*res->body).value_or(""), "presigned bytes");
  }
  for (const auto& e : (*server)->Journal()) EXPECT_EQ(e.signature, "ok") << e.target;

  std::ostringstream out, err;
  // Without an expiry the command is refused as a usage error, with code 2, and the message names
  // the flag.
  EXPECT_EQ(tools::vabo_cli::command::Run({"presign", "GET", "k", "-endpoint", (*server)->Endpoint(), "-secret-id", kUrlsId},
                                          out, err),
            2);
  EXPECT_NE(err.str().find("-expires"), std::string::npos) << err.str();
}

TEST(VaboCliURLs, PutFromURLRefusesLoopbackAndOtherSchemes) {
  auto server = Start();
  ASSERT_TRUE(server) << server.error().Text();
  struct Case {
    std::string url, says;
    size_t requests;  // initiate and abort, or nothing
  };
  // The loopback source is refused only after the multipart upload has been started, so the upload
  // has to be aborted again: two requests. The file scheme is refused before anything is sent.
  const Case cases[] = {
      {(*server)->Endpoint() + "/x", "is not a public IP address", 2},
      {"file:///etc/passwd", "unsupported URL scheme", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    (*server)->ClearJournal();
    std::ostringstream out, err;
    // The arguments are well formed in both cases, so the code is 1 and not the 2 of a usage
    // error.
    EXPECT_EQ(tools::vabo_cli::command::Run({"put-from-url", "k", c.url, "--part-size", "1", "-endpoint",
                                             (*server)->Endpoint(), "-secret-id", kUrlsId},
                                            out, err),
              1);
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    const auto j = (*server)->Journal();
    ASSERT_EQ(j.size(), c.requests);
    if (c.requests == 2) {
      // The order matters: POST starts the upload and DELETE aborts it, with no part sent in
      // between.
      EXPECT_EQ(j[0].method, "POST");
      EXPECT_EQ(j[1].method, "DELETE");
    }
  }
  // Neither refused source may leave an object under the key.
  EXPECT_FALSE((*server)->ObjectBytes("bk-1250000000", "k"));
}

}  // namespace
}  // namespace testing_vabo
