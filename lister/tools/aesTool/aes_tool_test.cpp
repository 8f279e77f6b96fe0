/*
 * Checks the secret decryption from the encoded text down to single blocks, against fixed
 * ciphertexts and ones made by EncipherSecret. The DecryptSecretTest cases go through the
 * process-wide key, which the fixture sets and clears around each test. The AesToolTest cases
 * build their own AesTool or call the static helpers, so they need no shared key. The
 * configuration test writes a real file, loads it as the global configuration and clears both that
 * and the key at the end.
 */
#include "lister/tools/aesTool/aes_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "framework/cx_config/cx_config.h"

#include "testing/cloudapi/controlplane.h"

namespace lister::tools::aesTool {
namespace {

constexpr const char* kKey = "tk7Key!";  // this test's own shared key, 7 bytes

// Takes two digits at a time; an odd last digit is dropped.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class DecryptSecretTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDecryptKey(kKey); }
  // An empty key clears the store, so no later test in this process finds this one by accident.
  void TearDown() override { SetDecryptKey(""); }
};

struct DecryptCase {
  const char* name;
  std::string input;
  std::string want;      // clear text when `error` is empty
  std::string error;
};

// Rows with an empty error must succeed with want; the others must fail with exactly that text.
// The cut inputs follow from 4 characters giving 3 bytes: a fault at index 24 leaves 6 groups or
// 18 bytes, and 22 characters leave 5 groups or 15 bytes, neither a multiple of 16. A fault in the
// first group leaves no bytes at all, which counts as the empty secret.
TEST_F(DecryptSecretTest, Table) {
  const std::string one_block = "haVQaCiExGnHav7T11N9sm==";  // "src-secret-id" under kKey (openssl enc)
  const std::string two_blocks = testing_cloudapi::EncipherSecret("a-secret-key-longer-than-16", kKey);
  // 27 characters are padded to 32 bytes, and 32 bytes take 11 Base64 groups of 4. The row that
  // cuts at index 24 depends on this length.
  ASSERT_EQ(two_blocks.size(), 44u);
  const std::vector<DecryptCase> cases = {
      {"empty text is the empty secret", "", "", ""},
      {"known answer", one_block, "src-secret-id", ""},
      {"full block without padding", "tte8ZOaxqvI65raMABamdQ==", "abcdefghijklmnop", ""},
      {"two blocks", two_blocks, "a-secret-key-longer-than-16", ""},
      {"CR and LF skipped", "haVQaCiExG\r\nnHav7T\n11N9sm==", "src-secret-id", ""},
      {"invalid character after 24 valid ones", one_block + "*tail", "src-secret-id", ""},
      {"text after the padding is ignored", one_block + "AAAA", "src-secret-id", ""},
      {"20 bytes are not whole blocks", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", "crypto/cipher: input not full blocks"},
      {"fault inside the second block keeps 18 bytes", two_blocks.substr(0, 24) + "!" + two_blocks.substr(25), "",
       "crypto/cipher: input not full blocks"},
      {"fault in the first group gives nothing", "*" + one_block, "", ""},
      {"no padding on a short tail cuts the tail", one_block.substr(0, 22), "", "crypto/cipher: input not full blocks"},
  };
  for (const auto& c : cases) {
    auto got = DecryptSecret(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(DecryptSecretTest, TrailingZeroBytesOfTheClearTextAreCut) {
  EXPECT_EQ(*DecryptSecret("WQYy9XEJ5uMMzFaugDG38x=="), "ab");  // "ab" and 14 zero bytes
  // The explicit length keeps the zero bytes in the input; they then look just like padding and
  // are cut with it.
  auto enc = testing_cloudapi::EncipherSecret(std::string("key\0\0", 5), kKey);
  EXPECT_EQ(*DecryptSecret(enc), "key");
  // Zero bytes inside the text stay.
  enc = testing_cloudapi::EncipherSecret(std::string("a\0b", 3), kKey);
  EXPECT_EQ(*DecryptSecret(enc), std::string("a\0b", 3));
}

TEST_F(DecryptSecretTest, WrongKeyOrNoKey) {
  // Also 7 bytes long, so the same cipher is chosen and only the key bytes differ.
  SetDecryptKey("other!!");
  auto got = DecryptSecret("haVQaCiExGnHav7T11N9sm==");
  ASSERT_TRUE(got);  // ECB has no integrity: a wrong key gives other bytes, not an error
  EXPECT_NE(*got, "src-secret-id");
  SetDecryptKey("");
  EXPECT_FALSE(HasDecryptKey());
  auto none = DecryptSecret("haVQaCiExGnHav7T11N9sm==");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("not configured"), std::string::npos);
  // With no bytes to decipher, the missing key does not matter.
  EXPECT_EQ(*DecryptSecret(""), "");
}

TEST(AesToolTest, EncryptIsTheInverseOfAnEcbDecryptUnderTheSameKeyDerivation) {
  // The lengths 7, 16 and 20 pad to 16, 32 and 32 bytes, so both AES-128 and AES-256 make the
  // round trip.
  for (std::string key : {std::string("tk7Key!"), std::string(16, 'q'), std::string(20, 'r')}) {
    AesTool tool;
    tool.Key = key;
    // 28 characters and 4 zero bytes make 32. Encrypt keeps that length, and Decrypt returns the
    // 28 without the zeros.
    std::string data = "0123456789abcdef0123456789ab";
    data.append(4, '\0');  // two whole blocks, zero-padded
    const std::string clear = data;
    ASSERT_TRUE(tool.Encrypt(data)) << key.size();
    EXPECT_NE(data, clear);
    auto back = tool.Decrypt(data);
    ASSERT_TRUE(back) << key.size();
    EXPECT_EQ(*back, "0123456789abcdef0123456789ab") << key.size();
  }
  AesTool tool;
  tool.Key = "tk7Key!";
  std::string partial = "short";
  EXPECT_EQ(tool.Encrypt(partial).error().Text(), "crypto/cipher: input not full blocks");
  // The mode is checked before the key and the length, so even a whole block is refused.
  tool.Mode = kModeCBC;
  std::string block(16, 'x');
  EXPECT_FALSE(tool.Encrypt(block).has_value());
}

TEST(DecryptKeySetting, ReadFromTheConfiguration) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running side by side out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("aestool_cfg_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* yaml;
    bool ok;
  } cases[] = {{"listerInfo:\n  CredentialKey: \"tk7Key!\"\n", true},
               {"listerInfo:\n  CredentialKey: \"\"\n", false},
               {"listerInfo:\n  Mode: 1\n", false}};
  for (const auto& c : cases) {
    // A failed load keeps the earlier key, so without this HasDecryptKey() would still report the
    // one from the round before.
    SetDecryptKey("");
    std::string body = "applicationName: t\n" + std::string(c.yaml), indented;
    // Shifts each line by 8 spaces, as the body sits under four nested levels of 2. The body must
    // end in a line break: otherwise nl would be npos, pos would wrap to 0 and the loop would
    // never end.
    for (size_t pos = 0; pos < body.size();) {
      size_t nl = body.find('\n', pos);
      indented += "        " + body.substr(pos, nl - pos + 1);
      pos = nl + 1;
    }
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // New reads it.
    std::ofstream(dir / "cx_config.yaml") << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n" << indented;
    auto cfg = cx_config::CXConfig::New((dir / "cx_config.yaml").string(), {"*", "*", "*", "*"});
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cx_config::SetGlobalConfig(*cfg);
    auto st = LoadDecryptKeyFromConfig();
    EXPECT_EQ(st.has_value(), c.ok) << c.yaml;
    EXPECT_EQ(HasDecryptKey(), c.ok) << c.yaml;
    if (c.ok) {
      EXPECT_EQ(*DecryptSecret("haVQaCiExGnHav7T11N9sm=="), "src-secret-id");
    } else {
      EXPECT_NE(st.error().Text().find("listerInfo.CredentialKey"), std::string::npos);
    }
  }
  // The global configuration and the key outlive this test, so both are put back to empty.
  cx_config::SetGlobalConfig(nullptr);
  SetDecryptKey("");
  fs::remove_all(dir);
}

TEST(AesToolTest, PaddingAlwaysAddsOneToSixteenZeroBytes) {
  struct Case {
    size_t in, out;
  } cases[] = {{0, 16}, {7, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}};
  for (auto c : cases) {
    std::string p = AesTool::padding(std::string(c.in, 'k'));
    EXPECT_EQ(p.size(), c.out) << c.in;
    // The search starts behind the original bytes, so it finds something only if an added byte is
    // not zero.
    EXPECT_EQ(p.find_first_not_of('\0', c.in), std::string::npos) << c.in;
  }
}

TEST(AesToolTest, KeyLengthsAndModes) {
  // A 16-byte key becomes a 32-byte (AES-256) key; 32 bytes pad to 48, which no AES takes.
  AesTool aes256{std::string(16, 'k'), 16, kModeECB};
  std::string block(16, 'x');
  EXPECT_TRUE(aes256.Decrypt(block));
  AesTool bad{std::string(32, 'k'), 16, kModeECB};
  // Filled again because the call before deciphered block in place.
  block = std::string(16, 'x');
  auto r = bad.Decrypt(block);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("invalid key size 48"), std::string::npos);

  // CBC: the first block is the vector.
  AesTool cbc{kKey, 16, kModeCBC};
  // Bytes 00 to 0f are the vector and the other 16 the ciphertext; its clear text is 14 characters
  // and 2 zero bytes.
  std::string data = FromHex("000102030405060708090a0b0c0d0e0f40b67f74b2f5d872b9689ea816a7f505");
  auto clear = cbc.Decrypt(data);
  ASSERT_TRUE(clear) << clear.error().Text();
  EXPECT_EQ(*clear, "cbc-plain-text");
  // 15 bytes cannot even hold the vector, while 20 hold it but leave a broken block; two separate
  // checks give the same message.
  std::string shortData(15, 'x');
  EXPECT_EQ(cbc.Decrypt(shortData).error().Text(), "ciphertext is not a multiple of the block size");
  std::string ragged(20, 'x');
  EXPECT_EQ(cbc.Decrypt(ragged).error().Text(), "ciphertext is not a multiple of the block size");

  // Any other mode leaves the bytes, cut of trailing zeros.
  AesTool other{kKey, 16, 7};
  std::string plain("plain\0\0", 7);
  EXPECT_EQ(*other.Decrypt(plain), "plain");

  // ECB decrypts in place.
  AesTool ecb{kKey, 16, kModeECB};
  std::string buf = FromHex("85a382cc680ba8db15aded98ef647ab6");
  ASSERT_TRUE(ecb.Decrypt(buf));
  // The buffer keeps the 3 padding zeros; only the returned copy is cut to 13 characters.
  EXPECT_EQ(buf, std::string("src-secret-id\0\0\0", 16));
}

TEST(AesToolTest, LenientBase64) {
  EXPECT_EQ(DecodeBase64Lenient(""), "");
  EXPECT_EQ(DecodeBase64Lenient("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64Lenient("aGVs\nbG8="), "hello");
  EXPECT_EQ(DecodeBase64Lenient("aGVsbG8"), "hel");   // "=" required: the unfinished group is dropped
  EXPECT_EQ(DecodeBase64Lenient("aGVs-G8="), "hel");  // URL alphabet is a fault
  // The second group has "=" in second place, so not even its first byte can be formed and only
  // "hel" from the group before remains.
  EXPECT_EQ(DecodeBase64Lenient("aGVsb=8="), "hel");  // "=" inside a group
}

}  // namespace
}  // namespace lister::tools::aesTool
