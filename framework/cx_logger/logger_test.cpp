// Encoders, levels, masking and the logger handle, written to an in-memory sink.
#include "framework/cx_common/json.h"
#include "framework/cx_logger/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/cx_common/date.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/mask.h"

namespace cx_logger {
namespace {

// Keeps the written bytes in one string, so a test can check exact output through Text or take it
// record by record through Lines. The mutex is mutable because the const readers lock it too.
class MemorySink final : public WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return cx_common::Ok();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::stringstream in(text_);
    // getline drops the newline and yields no empty line after the last one, so "a\nb\n" gives two
    // lines and the count equals the number of records, provided each record ends in one "\n".
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class FailingSink final : public WriteSyncer {
 public:
  cx_common::Status Write(std::string_view) override { return cx_common::Fail("disk full"); }
};

// functionKey stays empty, which keeps the function out of the record. The level and duration
// encoders stay empty too, so levels come out in lower case and durations as seconds.
EncoderConfig JsonKeys() {
  EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  c.timeKey = "ts";
  c.nameKey = "logger";
  c.callerKey = "caller";
  c.stacktraceKey = "stacktrace";
  c.timeEncoder = "iso8601";
  return c;
}

// The sink stays shared with the caller, which reads the output back from it after logging.
Logger JsonLogger(std::shared_ptr<MemorySink> sink, Level level = Level::Debug, std::vector<Option> opts = {}) {
  return Logger(NewIOCore(NewJSONEncoder(JsonKeys()), sink, AtLeast(AtomicLevel(level))), opts);
}

TEST(JsonEncoder, RecordsParseAndKeepFieldOrderAndDuplicates) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = JsonLogger(sink).Named("svc").With({String("jobId", "j1"), Int("n", 1)});
  // The message mixes characters with a short JSON escape and a control byte without one. The
  // space after \x01 matters: a hex escape takes in all hex digits that follow, and the "e" of
  // "end" is one.
  log.Info("quote \" backslash \\ newline \n tab \t ctrl \x01 end",
           {Int("n", 2), Bool("ok", true), Strings("ids", {"a", "b"}), Float("f", 1.5),
            Object("obj", {String("k", "v")}), Duration("d", std::chrono::milliseconds(1500)), Null("none")});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "info");
  EXPECT_EQ(j["logger"], "svc");
  EXPECT_EQ(j["msg"], "quote \" backslash \\ newline \n tab \t ctrl \x01 end");
  EXPECT_EQ(j["ids"], nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(j["obj"]["k"], "v");
  // 1500 ms under the default duration encoder is the number 1.5, in seconds.
  EXPECT_DOUBLE_EQ(j["d"].get<double>(), 1.5);
  EXPECT_TRUE(j["none"].is_null());
  // Order as written: element keys, the logger's fields, then the call's; "n" appears twice.
  const std::string& l = lines[0];
  // The raw text is searched because a parsed object holds one value per key and would hide the
  // second "n". Each search starts where the previous key was found, so a key written too early is
  // reported as missing.
  size_t prev = 0;
  for (const char* k : {"\"level\"", "\"ts\"", "\"logger\"", "\"msg\"", "\"jobId\"", "\"n\":1", "\"n\":2", "\"ok\""}) {
    size_t at = l.find(k, prev);
    ASSERT_NE(at, std::string::npos) << k << " missing or out of order in " << l;
    prev = at;
  }
}

TEST(JsonEncoder, InvalidUtf8StillGivesValidJson) {
  auto sink = std::make_shared<MemorySink>();
  JsonLogger(sink).Info(std::string("bad \xff\xfe bytes, good \xc3\xa9"));
  auto j = nlohmann::json::parse(sink->Lines().at(0));
  // Each broken byte becomes its own replacement character, U+FFFD (ef bf bd in UTF-8): two bad
  // bytes give two of them, while the valid two-byte sequence c3 a9 passes unchanged.
  EXPECT_EQ(j["msg"], "bad \xef\xbf\xbd\xef\xbf\xbd bytes, good \xc3\xa9");
}

// Plain text is scanned a word at a time: a byte that needs an escape, or a broken sequence,
// must be caught wherever it falls in or across a word.
TEST(JsonEncoder, EveryByteThatNeedsCareIsCaughtAtEveryPlace) {
  // readBack is what a JSON parser returns for the encoded text. It differs from special just for
  // the broken sequences, which come back as U+FFFD.
  struct Case {
    std::string special, readBack;
  };
  // The zero byte is built with a count because a string made from a plain literal would end at it
  // and be empty. The last case, a lone c3, is the first byte of a two-byte sequence whose second
  // byte never comes.
  const std::vector<Case> cases = {
      {"\"", "\""},          {"\\", "\\"},         {"\n", "\n"},   {"\x01", "\x01"}, {"\x1f", "\x1f"},
      {std::string(1, '\0'), std::string(1, '\0')}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"}, {"\xff", "\xef\xbf\xbd"}, {"\xc3", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The special text moves through 24 filler bytes, from the very start (0) to the very end
    // (24). That covers each offset within an eight-byte word several times, and at 24 the lone c3
    // is cut off by the end of the text, not by a following "b".
    for (size_t at = 0; at <= 24; ++at) {
      std::string text = std::string(at, 'a') + c.special + std::string(24 - at, 'b');
      std::string out;
      cx_logger::AppendJSONString(out, text);
      nlohmann::json j;
      ASSERT_NO_THROW(j = nlohmann::json::parse(out)) << out;
      EXPECT_EQ(j.get<std::string>(), std::string(at, 'a') + c.readBack + std::string(24 - at, 'b'))
          << "byte " << static_cast<int>(static_cast<unsigned char>(c.special[0])) << " at " << at;
    }
  }
  // Starting from "x" shows that the function appends and keeps what `out` already holds. The
  // empty text adds just its two quotes, and the second call continues right behind them.
  std::string out = "x";
  cx_logger::AppendJSONString(out, "");
  cx_logger::AppendJSONString(out, "plain words only, forty bytes in length.");
  EXPECT_EQ(out, "x\"\"\"plain words only, forty bytes in length.\"");
}

TEST(JsonEncoder, EmptyKeysLeaveElementsOut) {
  auto sink = std::make_shared<MemorySink>();
  EncoderConfig c;
  c.messageKey = "msg";
  // AddCaller makes Log fill in the caller, yet callerKey is empty, so the caller must still be
  // missing from the output. Level and time are left out for the same reason.
  Logger log(NewIOCore(NewJSONEncoder(c), sink, AtLeast(AtomicLevel(Level::Debug))), {AddCaller()});
  log.Warn("only message", {String("k", "v")});
  EXPECT_EQ(sink->Text(), "{\"msg\":\"only message\",\"k\":\"v\"}\n");
}

TEST(ConsoleEncoder, ElementsAreSeparatedByTabsByDefault) {
  auto sink = std::make_shared<MemorySink>();
  EncoderConfig c = JsonKeys();
  c.levelEncoder = "capital";
  Logger log(NewIOCore(NewConsoleEncoder(c), sink, AtLeast(AtomicLevel(Level::Debug))), {AddCaller()});
  log.Info("hello world", {String("k", "v")});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> parts;
  std::stringstream in(lines[0]);
  for (std::string p; std::getline(in, p, '\t');) parts.push_back(p);
  // The five parts are time, level, caller, message and the fields as JSON. This logger has no
  // name and the record has no stack trace, and neither leaves an empty column behind.
  ASSERT_EQ(parts.size(), 5u) << lines[0];
  EXPECT_EQ(parts[1], "INFO");
  EXPECT_TRUE(parts[2].starts_with("cx_logger/logger_test.cpp:")) << parts[2];
  EXPECT_EQ(parts[3], "hello world");
  EXPECT_EQ(parts[4], "{\"k\":\"v\"}");
}

TEST(ConsoleEncoder, CustomSeparatorAndLineEnding) {
  auto sink = std::make_shared<MemorySink>();
  EncoderConfig c;
  c.messageKey = "M";
  c.levelKey = "L";
  c.consoleSeparator = " | ";
  c.lineEnding = "\r\n";
  Logger(NewIOCore(NewConsoleEncoder(c), sink, AtLeast(AtomicLevel())), {}).Error("boom");
  // A record without fields ends at its message, with no separator or empty object after it. The
  // custom line ending replaces the default newline and is not added to it.
  EXPECT_EQ(sink->Text(), "error | boom\r\n");
}

// messageKey is empty here, so the message "x" is not written and the output is the rendered level
// alone. "lowercase" is not one of the recognized encoder names and shows the fallback to lower
// case. The colored forms wrap the name in a terminal color sequence and end with a reset.
TEST(Encoders, LevelRenderings) {
  struct Case {
    std::string encoder;
    Level level;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", Level::Warn, "warn"},
      {"lowercase", Level::DPanic, "dpanic"},
      {"capital", Level::Debug, "DEBUG"},
      {"capitalColor", Level::Error, "\x1b[31mERROR\x1b[0m"},
      {"color", Level::Info, "\x1b[34minfo\x1b[0m"},
  };
  for (const auto& tc : cases) {
    auto sink = std::make_shared<MemorySink>();
    EncoderConfig c;
    c.levelKey = "L";
    c.levelEncoder = tc.encoder;
    Logger(NewIOCore(NewConsoleEncoder(c), sink, AtLeast(AtomicLevel(Level::Debug))), {}).Log(tc.level, "x");
    EXPECT_EQ(sink->Text(), tc.want + "\n") << tc.encoder;
  }
}

TEST(Encoders, TimeRenderings) {
  // 2021-03-04 05:06:07.089000 UTC, rendered in the process's zone: pin it to UTC.
  setenv("TZ", "UTC", 1);
  // Called after every change of TZ, so that the renderings that follow use the new zone.
  cx_common::ResetLocalZone();
  // 89000 microseconds are 89 ms, which is the .089 in the expected texts.
  auto t = WallTime(std::chrono::seconds(1614834367) + std::chrono::microseconds(89000));
  struct Case {
    std::string encoder;
    std::string want;
  };
  // The nanosecond form drops trailing zeros, giving .089 and not .089000000, and plain rfc3339
  // drops the fraction altogether. The second row shows that the capitalized spelling of the
  // encoder name is accepted too.
  const std::vector<Case> cases = {
      {"rfc3339nano", "2021-03-04T05:06:07.089Z"},
      {"RFC3339Nano", "2021-03-04T05:06:07.089Z"},
      {"rfc3339", "2021-03-04T05:06:07Z"},
      {"iso8601", "2021-03-04T05:06:07.089Z"},
      {"millis", "1614834367089"},
      {"nanos", "1614834367089000000"},
      {"", "1614834367.089"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatTime(tc.encoder, t, false), tc.want) << tc.encoder;
  setenv("TZ", "UTC-8", 1);  // POSIX sign: eight hours east
  cx_common::ResetLocalZone();
  // 05:06 UTC plus eight hours is 13:06. The two formats differ in the offset as well: iso8601
  // writes +0800 without a colon, rfc3339 writes +08:00 with one. In UTC both write "Z".
  EXPECT_EQ(FormatTime("iso8601", t, false), "2021-03-04T13:06:07.089+0800");
  EXPECT_EQ(FormatTime("rfc3339", t, false), "2021-03-04T13:06:07+08:00");
  // Without this, tests that run later in the same process would keep rendering times eight hours
  // east.
  unsetenv("TZ");
  cx_common::ResetLocalZone();
}

TEST(Encoders, DurationTexts) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string want;
  };
  // The largest fitting unit leads: 1500 ns is 1.5 microseconds (c2 b5 is the micro sign in
  // UTF-8). 3723 s is 3600 + 120 + 3, hence 1h2m3s. Zero is "0s", and a negative duration carries
  // one sign in front.
  const std::vector<Case> cases = {
      {0, "0s"},          {999, "999ns"},         {1500, "1.5\xc2\xb5s"},
      {2000000, "2ms"},   {1500000000, "1.5s"},   {61000000000, "1m1s"},
      {3723000000000, "1h2m3s"}, {-1500000000, "-1.5s"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatGoDuration(nanoseconds(tc.ns)), tc.want) << tc.ns;
}

TEST(Encoders, CallerForms) {
  // The short form keeps the last directory and the file name; a path without a directory is used
  // whole.
  EXPECT_EQ(ShortCaller("/src/framework/cx_logger/a.cpp", 7), "cx_logger/a.cpp:7");
  EXPECT_EQ(ShortCaller("a.cpp", 7), "a.cpp:7");
  auto sink = std::make_shared<MemorySink>();
  EncoderConfig c;
  c.callerKey = "C";
  c.callerEncoder = "full";
  c.functionKey = "F";
  Logger(NewIOCore(NewJSONEncoder(c), sink, AtLeast(AtomicLevel())), {AddCaller()}).Info("x");
  auto j = nlohmann::json::parse(sink->Text());
  // The whole path as the compiler named the file (absolute, or relative to the build directory
  // when a compiler cache rewrites it), not the short directory/file form.
  EXPECT_NE(j["C"].get<std::string>().find("framework/cx_logger/logger_test.cpp:"), std::string::npos) << j.dump();
  // googletest puts the body of a TEST into a method called TestBody. The name shows up because
  // the default source location is evaluated where Info is called, not inside the logger.
  EXPECT_NE(j["F"].get<std::string>().find("TestBody"), std::string::npos) << j.dump();
}

TEST(Levels, ParseNamesAndRefuseOthers) {
  struct Case {
    std::string name;
    bool ok;
    Level want;
  };
  // Mixed case and longer spellings such as "warning" are refused. In the refused rows `want` is
  // just a filler, since the loop compares the error text there.
  const std::vector<Case> cases = {
      {"debug", true, Level::Debug}, {"DEBUG", true, Level::Debug}, {"info", true, Level::Info},
      {"", true, Level::Info},       {"WARN", true, Level::Warn},   {"error", true, Level::Error},
      {"dpanic", true, Level::DPanic}, {"PANIC", true, Level::Panic}, {"fatal", true, Level::Fatal},
      {"Info", false, Level::Info},  {"verbose", false, Level::Info}, {"warning", false, Level::Info},
  };
  for (const auto& tc : cases) {
    auto got = ParseLevel(tc.name);
    ASSERT_EQ(got.has_value(), tc.ok) << tc.name;
    if (tc.ok) {
      EXPECT_EQ(*got, tc.want) << tc.name;
    } else {
      EXPECT_EQ(got.error().Text(), "unrecognized level: \"" + tc.name + "\"");
    }
  }
  // ParseLevel and the name functions compute table rows from these numbers, so renumbering the
  // levels would shift each name.
  EXPECT_EQ(static_cast<int>(Level::Debug), -1);
  EXPECT_EQ(static_cast<int>(Level::Fatal), 5);
}

TEST(Levels, AtomicLevelChangesApplyToBuiltCore) {
  auto sink = std::make_shared<MemorySink>();
  AtomicLevel level(Level::Error);
  // AtLeast receives a handle that shares its value with `level`, so the Set below changes a core
  // that is already built. Info (0) is below Error (2) and is dropped; after the change even Debug
  // (-1) passes.
  Logger log(NewIOCore(NewJSONEncoder(JsonKeys()), sink, AtLeast(level)), {});
  log.Info("dropped");
  level.Set(Level::Debug);
  log.Debug("kept");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "kept");
}

TEST(Cores, TeeSendsEachRecordToEveryAcceptingCore) {
  auto main = std::make_shared<MemorySink>();
  auto window = std::make_shared<MemorySink>();
  auto enc = NewJSONEncoder(JsonKeys());
  Logger log(NewTee({NewIOCore(enc, main, AtLeast(AtomicLevel(Level::Error))),
                     NewIOCore(enc, window, Window(Level::Warn, Level::Fatal))}),
             {OnFatal([] {})});
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal}) log.Log(l, LevelName(l));
  auto msgs = [](const MemorySink& s) {
    std::vector<std::string> out;
    for (auto& line : s.Lines()) out.push_back(nlohmann::json::parse(line)["msg"]);
    return out;
  };
  // Each core filters for itself. Warn reaches the window alone, while error and fatal reach both
  // sinks. The window includes both of its bounds, as "warn" and "fatal" in its list show.
  EXPECT_EQ(msgs(*main), (std::vector<std::string>{"error", "fatal"}));
  EXPECT_EQ(msgs(*window), (std::vector<std::string>{"warn", "error", "fatal"}));
}

// A sink that reports each record it takes through a second logger, on the writing thread.
class ReportingSink final : public WriteSyncer {
 public:
  explicit ReportingSink(Logger report) : report_(std::move(report)) {}
  cx_common::Status Write(std::string_view data) override {
    report_.Info("took a record", {Int("bytes", static_cast<int64_t>(data.size()))});
    // `data` is read after the nested record has been encoded and written. If that record reused
    // the buffer `data` points into, the bytes taken here would be damaged, which is what the test
    // using this sink looks for.
    taken_.append(data);
    return cx_common::Ok();
  }
  std::string taken_;

 private:
  Logger report_;
};

// Records are encoded into a buffer each thread keeps; a record written from inside a sink, and
// a small record after a huge one, must still come out whole.
TEST(Cores, RecordsStayWholeWhenASinkLogsAndAfterAHugeRecord) {
  auto reports = std::make_shared<MemorySink>();
  auto sink = std::make_shared<ReportingSink>(JsonLogger(reports));
  Logger log(NewIOCore(NewJSONEncoder(JsonKeys()), sink, AtLeast(AtomicLevel(Level::Debug))), {});
  // 200 KiB, far more than an ordinary record, so the buffer has to grow for this one and the
  // small record after it shows that nothing of it is left behind.
  const std::string huge(200 * 1024, 'h');
  log.Info("first", {String("k", "v")});
  log.Info("huge", {String("blob", huge)});
  log.Info("last", {String("k", "w")});

  std::vector<std::string> lines;
  std::stringstream in(sink->taken_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  auto first = nlohmann::json::parse(lines[0]), big = nlohmann::json::parse(lines[1]), last = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(first["msg"], "first");
  EXPECT_EQ(first["k"], "v");
  EXPECT_EQ(big["blob"], huge);
  EXPECT_EQ(last["msg"], "last");
  EXPECT_EQ(last["k"], "w");
  // The first and last records carry the same elements, so equal sizes rule out members left over
  // from the huge record between them.
  EXPECT_EQ(last.size(), first.size());

  auto reported = reports->Lines();
  ASSERT_EQ(reported.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto r = nlohmann::json::parse(reported[i]);
    EXPECT_EQ(r["msg"], "took a record");
    EXPECT_EQ(r["bytes"], lines[i].size() + 1) << i;  // the line and its newline
  }
}

TEST(LoggerOptions, StacktraceFromConfiguredLevelAndFatalHook) {
  auto sink = std::make_shared<MemorySink>();
  int fatals = 0;
  // The hook counts calls instead of ending the process, so the test can go on after Fatal. The
  // trace starts at Error (2): the warning (1) must lack the key entirely and not carry it empty.
  Logger log = JsonLogger(sink, Level::Debug, {AddStacktrace(Level::Error), OnFatal([&] { ++fatals; })});
  log.Warn("w");
  log.Error("e");
  log.Fatal("f");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(nlohmann::json::parse(lines[0]).contains("stacktrace"));
  EXPECT_FALSE(nlohmann::json::parse(lines[1])["stacktrace"].get<std::string>().empty());
  EXPECT_EQ(fatals, 1);
}

TEST(LoggerOptions, WriteFailuresGoToErrorOutput) {
  auto errors = std::make_shared<MemorySink>();
  Logger log(NewIOCore(NewJSONEncoder(JsonKeys()), std::make_shared<FailingSink>(), AtLeast(AtomicLevel())),
             {ErrorOutput(errors)});
  log.Info("lost");
  // The sink's error text must reach the separate error sink. Only a part is searched for, since
  // the line begins with the current time.
  EXPECT_NE(errors->Text().find("write error: disk full"), std::string::npos) << errors->Text();
}

TEST(LoggerOptions, NopLoggerDiscardsAndNeverEnds) {
  Logger nop;
  EXPECT_TRUE(nop.IsNop());
  EXPECT_FALSE(nop.Enabled(Level::Fatal));
  // Reaching the next line is the check here: an ordinary logger without a hook would have exited
  // the process.
  nop.Fatal("nothing happens");
  EXPECT_TRUE(nop.With({String("a", "b")}).ContextFields().empty());
  EXPECT_TRUE(nop.Sync().has_value());
}

TEST(Masking, SecretFieldsAndTextsAreMasked) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The rows pair secrets with near misses. SrcSecretId, tokenBucket and the "::" after Token stay
  // readable, although each resembles a secret name with a value. For Authorization the scheme and
  // the credential vanish behind one mask, and in the last row the escaped quote does not end the
  // value, so the "b" after it is hidden too.
  const std::vector<Case> cases = {
      {"login token=abc123 user=bob", "login token=****** user=bob"},
      {"{\"SrcSecretKey\":\"k1\",\"SrcSecretId\":\"id1\"}", "{\"SrcSecretKey\":\"******\",\"SrcSecretId\":\"id1\"}"},
      {"password: hunter2, next", "password: ******, next"},
      {"{SecretKey:abc Other:x}", "{SecretKey:****** Other:x}"},
      {"GET /x?session_token=t1&page=2", "GET /x?session_token=******&page=2"},
      {"Authorization: Bearer eyJhbGci.x.y done", "Authorization: ****** done"},
      {"cx::Token::Parse failed", "cx::Token::Parse failed"},
      {"tokenBucket=5 rate=3", "tokenBucket=5 rate=3"},
      {"no pairs here", "no pairs here"},
      {"escaped 'pwd':'a\\'b' tail", "escaped 'pwd':'******' tail"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskSecretsInText(tc.text), tc.want) << tc.text;

  auto sink = std::make_shared<MemorySink>();
  // The secrets take separate routes into one record: a field attached to the logger, the message
  // text, the call's fields, a list, a nested object and JSON inside a string. Each has its own
  // value, so a failure names the route that leaked.
  Logger log = JsonLogger(sink).With({String("SessionToken", "v-with")});
  log.Info("connect password=v-msg",
           {String("dstSecretKey", "v-field"), String("Password", "1234567"), Strings("tokens", {"v-list"}),
            Object("conf", {String("accessKeySecret", "v-nested"), String("region", "r1")}),
            String("dump", "{\"privateKey\": \"v-dump\"}"), String("SrcSecretId", "public-id")});
  std::string out = sink->Text();
  // The whole output is searched, not single keys, so a secret that turned up in an unexpected
  // place would be found as well.
  for (const char* secret : {"v-with", "v-msg", "v-field", "1234567", "v-list", "v-nested", "v-dump"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  }
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["dstSecretKey"], "******");
  EXPECT_EQ(j["conf"]["region"], "r1");
  EXPECT_EQ(j["SrcSecretId"], "public-id");

  // Fields handed over to a child are masked as they are taken, the others kept as they were.
  auto moved = std::make_shared<MemorySink>();
  std::vector<Field> taken = {String("SessionToken", "v-taken"), String("dump", "secretKey=v-inline rest"),
                              Strings("tokens", {"v-list2"}), Int("Token", 7), String("region", "r2")};
  // The vector is moved in, so the child may take over its strings. `taken` is not read
  // afterwards; the checks use the sink.
  JsonLogger(moved).WithFields(std::move(taken)).Info("m");
  for (const char* secret : {"v-taken", "v-inline", "v-list2"}) {
    EXPECT_EQ(moved->Text().find(secret), std::string::npos) << secret << " in " << moved->Text();
  }
  auto k = nlohmann::json::parse(moved->Text());
  EXPECT_EQ(k["SessionToken"], "******");
  EXPECT_EQ(k["dump"], "secretKey=****** rest");
  EXPECT_EQ(k["Token"], 7);  // a count under a secret name stays a count
  EXPECT_EQ(k["region"], "r2");
}

}  // namespace
}  // namespace cx_logger
