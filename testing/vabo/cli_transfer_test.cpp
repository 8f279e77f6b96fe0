// vabo-cli's file transfers judged by the in-process stand-in: an upload in parts with its
// progress lines, and the CRC-64 of a file against the stand-in's own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/support/temp_dir.h"
#include "testing/vabo/crc.h"
#include "testing/vabo/standin.h"
#include "tools/vabo-cli/command/command.h"

namespace testing_vabo {
namespace cli_transfer_test {

// Sends one file up in parts and brings it back in ranges through the command's Run, against a
// server in this process. The same generated bytes serve as the reference throughout: for the
// stored object, the downloaded file and the checksum. The steps depend on their order, since the
// download needs the uploaded object and the later calls use the secret key set in the environment
// before the upload. Wrong arguments and a missing file come last.
constexpr char kId[] = "AKIDcliup";
constexpr char kKey[] = "cli-upload-secret";
constexpr char kBucket[] = "up-1250000000";

// Moves on by one character after each match, so overlapping matches count separately: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(VaboCliTransfer, UploadInPartsWithProgressAndCrc64) {
  Options o;
  o.credentials = {{kId, kKey}};
  o.default_bucket = kBucket;
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  testing_support::TempDir tmp("vabo-cli-upload");
  // With 1 MiB parts, 2 MiB and 5 bytes make three: two of 1048576 bytes and a last one of 5. The
  // short tail covers a size that is not a multiple of the part size.
  std::string data((2 << 20) + 5, '\0');
  // The first factor varies from byte to byte and the shift changes every 512 bytes, so
  // neighbouring 512-byte blocks differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string file = tmp.path() + "/f.bin";
  std::ofstream(file, std::ios::binary) << data;
  setenv(tools::vabo_cli::command::kSecretKeyEnv, kKey, 1);

  std::ostringstream out, err;
  // The part size is given in MiB, so "1" yields the three parts counted below.
  const int rc = tools::vabo_cli::command::Run({"upload", file, "dir/big", "-part-size", "1", "-threads", "2",
                                                "-checkpoint", "-endpoint", (*server)->Endpoint(), "-secret-id", kId},
                                               out, err);
  ASSERT_EQ(rc, 0) << err.str();
  const std::string total = "/" + std::to_string(data.size());
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // "started" line is the very first output.
  EXPECT_EQ(out.str().rfind("progress started 0 0" + total + "\n", 0), 0u) << out.str();
  // One data line is printed for each part. Only their number is checked, because two workers may
  // finish parts in either order.
  EXPECT_EQ(Count(out.str(), "progress data "), 3) << out.str();
  EXPECT_NE(out.str().find("progress completed 0 " + std::to_string(data.size()) + total + "\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Location: " + (*server)->Endpoint() + "/dir/big\n"), std::string::npos) << out.str();
  EXPECT_EQ((*server)->ObjectBytes(kBucket, "dir/big"), data);
  int parts = 0, listings = 0;
  for (const auto& e : (*server)->Journal()) {
    EXPECT_EQ(e.signature, "ok") << e.method << " " << e.target;
    // Each comparison adds 1 when true. The only PUT requests expected are the three parts.
    parts += e.method == "PUT";
    listings += e.method == "GET" && e.target.starts_with("/?uploads");
  }
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(listings, 1) << "-checkpoint looks for an upload to resume";

  // The object back into a file, in 1 MiB ranges by two workers, with a checkpoint removed at the end.
  const std::string back = tmp.path() + "/back.bin";
  std::ostringstream down_out, down_err;
  ASSERT_EQ(tools::vabo_cli::command::Run({"download", "dir/big", back, "-part-size", "1", "-threads", "2",
                                           "-checkpoint", "-endpoint", (*server)->Endpoint(), "-secret-id", kId},
                                          down_out, down_err),
            0)
      << down_err.str();
  EXPECT_EQ(Count(down_out.str(), "progress data "), 3) << down_out.str();
  EXPECT_NE(down_out.str().find("progress completed "), std::string::npos) << down_out.str();
  std::ifstream in(back, std::ios::binary);
  // Reads the whole file as bytes. If it could not be opened the string is empty and the
  // comparison fails.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_FALSE(std::ifstream(back + ".vaboresumabletask").good());

  std::ostringstream crc_out, crc_err;
  ASSERT_EQ(tools::vabo_cli::command::Run({"crc64", file}, crc_out, crc_err), 0) << crc_err.str();
  EXPECT_EQ(crc_out.str(), std::to_string(Crc64(data)) + "\n");

  // Exit code 2 stands for wrong arguments and 1 for a command that was well formed but failed,
  // here on a file that does not exist. The "-1" after -threads has to be taken as that flag's
  // value and then refused as a number.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;
  } cases[] = {
      {{"upload", file, "k", "-threads", "many", "-endpoint", (*server)->Endpoint()}, 2, "whole number"},
      {{"upload", file}, 2, "wrong arguments"},
      {{"download", "k", file, "-threads", "-1", "-endpoint", (*server)->Endpoint()}, 2, "whole number"},
      {{"crc64", tmp.path() + "/missing"}, 1, "missing"},
  };
  for (const auto& c : cases) {
    std::ostringstream o2, e2;
    EXPECT_EQ(tools::vabo_cli::command::Run(c.args, o2, e2), c.rc) << c.says;
    EXPECT_NE(e2.str().find(c.says), std::string::npos) << e2.str();
  }
}

}  // namespace cli_transfer_test
}  // namespace testing_vabo
