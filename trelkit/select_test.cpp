// Select through the real pipeline against the stand-in, whose event streams are built by its own
// encoder: the request as the journal saw it, the reader over well-formed and broken streams, the
// bounds on every length, the time-out of a stalled answer, and the copy into a file.
#include "trelkit/select.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/support/poll.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/select.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

using ::testing_vabo::SelectMessage;
using ::testing_vabo::SelectScript;
using MK = SelectMessage::Kind;

// The slash in the key matters: the request test expects it escaped, as "/dir%2Fdata.csv", in the
// request target.
constexpr char kSelectKey[] = "dir/data.csv";
constexpr char kSelectObject[] = "0123456789abcdefghij";  // 20 bytes

SelectMessage Msg(MK kind) {
  SelectMessage m;
  m.kind = kind;
  return m;
}
// No kind is set because a records message is what a default SelectMessage stands for. The default
// count takes what is left of the object: Records(10) followed by Records() delivers 10 + 10 = 20
// bytes, while Records() alone carries all 20.
SelectMessage Records(size_t bytes = std::string::npos) {
  SelectMessage m;
  m.bytes = bytes;
  return m;
}
// The given entries replace the message's usual ones as a whole, so a row leaves a header out
// simply by not listing it.
SelectMessage WithHeaders(SelectMessage m, ::testing_vabo::SelectHeaders h) {
  m.headers = std::move(h);
  return m;
}
// With end_at set, the body stops after that many bytes of the encoded stream, wherever that
// falls; 12 + 3, for example, stops three bytes into the header entries of the first message.
// Without it the whole stream is sent.
SelectScript Script(std::vector<SelectMessage> messages, std::optional<uint64_t> end_at = std::nullopt) {
  SelectScript s;
  s.messages = std::move(messages);
  s.end_at = end_at;
  return s;
}
// The bytes of one message as the stand-in encodes it (for lengths and CRC values).
std::string Encoded(const SelectMessage& m, std::string_view object = kSelectObject) {
  // The result must hold this one message and nothing after it: callers take its last 4 bytes as
  // the message CRC and use its size as an offset into longer streams that begin with the same
  // message.
  return ::testing_vabo::BuildSelectStream(Script({m}), object);
}
// Each byte goes through unsigned char first, since a plain char may be signed and a byte of 0x80
// or more would then turn negative. The bytes 00 00 01 00 give 256. The caller makes sure that
// four bytes exist from `at` on.
uint32_t BE32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) | (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(s[at + 3])};
}
// Builds the text that checksum() in select.h gives, decimal values and closing newline included.
// The computed value comes first and the received one second; swapping them at a call would make a
// correct reader fail.
std::string ChecksumText(const char* label, uint32_t cal, uint32_t rec) {
  return std::string("parse type: ") + label + ", checksum failed, cal: " + std::to_string(cal) +
         ", rec: " + std::to_string(rec) + "\n";
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = testutil::StartOps();
    // An ASSERT in SetUp keeps the test body from running, so the tests may use the server without
    // checking it again.
    ASSERT_TRUE(ops_.server);
    ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, kSelectKey, kSelectObject));
    opt_.Expression = "select * from vaboobject";
    opt_.ExpressionType = "SQL";
  }
  Client& client() { return *ops_.client; }
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }

  testutil::Ops ops_;
  ObjectSelectOptions opt_;
};

// Sends one request with nested options and one with almost none, then compares what the server
// received byte for byte. A last part shows that a refused select is not sent again.
TEST_F(SelectTest, RequestIsOnePostOfTheDocumentInOrder) {
  ObjectSelectOptions full = opt_;
  full.InputSerialization.emplace();
  full.InputSerialization->CompressionType = "NONE";
  full.InputSerialization->CSV.emplace();
  // Set before FieldDelimiter on purpose or not, FileHeaderInfo is expected after it in the body:
  // element order comes from the record description, not from the order of assignment.
  full.InputSerialization->CSV->FileHeaderInfo = "IGNORE";
  full.InputSerialization->CSV->FieldDelimiter = ",";
  full.OutputSerialization.emplace();
  full.OutputSerialization->JSON.emplace();
  full.OutputSerialization->JSON->RecordDelimiter = ";";
  full.RequestProgress = "TRUE";
  ObjectSelectOptions bare;
  bare.Expression = "select 1";

  for (const ObjectSelectOptions* o : {&full, &bare}) {
    // The stream is dropped unread at the end of each round; its destructor ends the body and
    // joins the reading task, so the next request starts with nothing pending.
    auto s = client().Object.Select(nullptr, kSelectKey, *o);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->StatusCode, 200);
  }
  const auto j = Journal();
  ASSERT_EQ(j.size(), 2u);
  for (const auto& e : j) {
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.target, "/dir%2Fdata.csv?select&select-type=2");
    EXPECT_EQ(e.content_md5, "ok");
    EXPECT_EQ(e.Header("Content-Type"), "application/xml");
    EXPECT_EQ(e.signature, "ok");
    EXPECT_EQ(e.status, 200);
  }
  // The CSV fields left empty produce no element, and RequestProgress, a plain string in the
  // options, is written as an Enabled element inside its own parent.
  EXPECT_EQ(j[0].body,
            "<SelectRequest><Expression>select * from vaboobject</Expression><ExpressionType>SQL</ExpressionType>"
            "<InputSerialization><CompressionType>NONE</CompressionType><CSV><FieldDelimiter>,</FieldDelimiter>"
            "<FileHeaderInfo>IGNORE</FileHeaderInfo></CSV></InputSerialization>"
            "<OutputSerialization><JSON><RecordDelimiter>;</RecordDelimiter></JSON></OutputSerialization>"
            "<RequestProgress><Enabled>TRUE</Enabled></RequestProgress></SelectRequest>");
  // The two always-written elements stay, empty or not; everything else absent is left out.
  EXPECT_EQ(j[1].body, "<SelectRequest><Expression>select 1</Expression><ExpressionType></ExpressionType></SelectRequest>");

  // From here on the journal counts only the refused request. The retry count is raised to 3 so
  // that a single entry proves select ignores it; with retries switched off the check would prove
  // nothing.
  ops_.server->ClearJournal();
  client().Conf.RetryOpt.Count = 3;
  ASSERT_TRUE(ops_.server->AddFault(testutil::StatusFault("POST", 3, 503)));
  auto refused = client().Object.Select(nullptr, kSelectKey, opt_);
  ASSERT_FALSE(refused);
  // The refusal must arrive as the service's error response with its status, not as a failure of
  // the stream, because no stream exists yet.
  const ErrorResponse* er = AsErrorResponse(refused.error());
  ASSERT_NE(er, nullptr) << refused.error().Text();
  EXPECT_EQ(er->StatusCode(), 503);
  EXPECT_EQ(Journal().size(), 1u);  // one attempt
}

// One Read of a trace: the caller's buffer size, then what it gives.
struct Step {
  size_t buffer;
  size_t n;
  std::string outcome;  // "" more to come, "eof", or the error's text
};

// One row of a reader table: the stream to serve, the reads made on it in order, and the value of
// Finish after the last one. Settings and check come last with defaults so that most rows can
// leave them out.
struct ReaderCase {
  const char* name;
  SelectScript script;
  std::vector<Step> steps;
  bool finish;
  SelectStreamSettings settings{};
  std::function<void(const ObjectSelectResponse&)> check = nullptr;
};

// Plays one row against a fresh stream. The script has to be set before Select, since the answer
// is built for that request. A failed ASSERT leaves only this function, so the remaining rows of
// the table still run.
void RunTrace(Client& c, ::testing_vabo::Server& server, const ObjectSelectOptions& opt, const ReaderCase& rc) {
  SCOPED_TRACE(rc.name);
  server.SetSelect(rc.script);
  auto s = c.Object.Select(nullptr, kSelectKey, opt, &rc.settings);
  ASSERT_TRUE(s) << s.error().Text();
  std::string got;
  for (size_t i = 0; i < rc.steps.size(); ++i) {
    const Step& step = rc.steps[i];
    std::vector<char> buf(step.buffer);
    // Each step gets a new buffer of exactly its size, which lets a row place the boundary between
    // two reads in the middle of a message.
    SelectRead r = (*s)->Read(buf);
    EXPECT_EQ(r.n, step.n) << "read " << i;
    got.append(buf.data(), std::min(r.n, buf.size()));
    const std::string outcome = r.err ? r.err->Text() : r.eof ? "eof" : "";
    EXPECT_EQ(outcome, step.outcome) << "read " << i;
    // The outcome text prefers the error and would hide an end of data reported along with it, so
    // the two are checked here to exclude each other.
    EXPECT_FALSE(r.err && r.eof) << "read " << i;
  }
  EXPECT_EQ((*s)->Finish, rc.finish);
  // Runs before Close, while the stream is still in the state its last read left it in.
  if (rc.check) rc.check(**s);
  EXPECT_TRUE((*s)->Close());
}

TEST_F(SelectTest, ReaderTable) {
  const std::string all = kSelectObject;
  // The payload stays intact and only the stored CRC is off by one, so the reader computes
  // records_crc and receives records_crc + 1.
  SelectMessage bad_crc = Records();
  bad_crc.bad_crc = true;
  const std::string records_msg = Encoded(Records());
  const uint32_t records_crc = BE32(records_msg, records_msg.size() - 4);

  // Here the stored CRC stays right and the data changes, so the roles are reversed: the received
  // value is records_crc and the computed one has to be worked out from the changed bytes.
  SelectMessage flipped_payload = Records();
  flipped_payload.flip_payload = 3;
  std::string flipped_bytes = records_msg;
  flipped_bytes[records_msg.size() - 4 - 20 + 3] ^= 0x01;
  // The message CRC covers everything before it, prelude and headers included, so only the last 4
  // bytes are left out.
  const uint32_t flipped_cal = ::testing_vabo::SelectCrc32(0, std::string_view(flipped_bytes).substr(0, flipped_bytes.size() - 4));

  // Byte 5 belongs to the headers length, and flipping its lowest bit adds 65536 to H. That length
  // would break the bounds too, yet the row expects the checksum text: the prelude CRC has to be
  // compared before the lengths are judged.
  SelectMessage flipped_prelude = Records();
  flipped_prelude.flip_prelude = 5;
  std::string prelude = records_msg.substr(0, 8);
  prelude[5] ^= 0x01;
  const uint32_t prelude_cal = ::testing_vabo::SelectCrc32(0, prelude);
  // The prelude CRC sits right behind the 8 bytes it covers, at offset 8 of the message.
  const uint32_t prelude_rec = BE32(records_msg, 8);

  // All six numbers in the progress and statistics payloads differ, so a value decoded into the
  // wrong field or the wrong frame is noticed.
  SelectMessage progress = Msg(MK::Progress);
  progress.xml = "<Progress><BytesScanned>7</BytesScanned><BytesProcessed>6</BytesProcessed>"
                 "<BytesReturned>5</BytesReturned></Progress>";
  SelectMessage stats = Msg(MK::Stats);
  stats.xml = "<Stats><BytesScanned>20</BytesScanned><BytesProcessed>19</BytesProcessed>"
              "<BytesReturned>18</BytesReturned></Stats>";
  SelectMessage error = Msg(MK::Error);
  error.code = "InvalidQuery";
  error.message = "no such column";
  const std::string error_text = "Error Code: InvalidQuery, Error Message: no such column";
  SelectMessage typed = Records();
  typed.content_type = "text/csv";

  // Needed only for its size: cutting the stream at size - 4 - 5 drops the CRC and the last 5
  // bytes of the XML.
  const std::string stats_msg = Encoded(stats);
  // A body cut inside record bytes is an error, while a cut anywhere else reads as end of data. In
  // that row only 5 of the 20 record bytes arrive, and none of them are counted as delivered.
  const std::string eof_records = "read data frame error: EOF";

  const ReaderCase cases[] = {
      {"an empty buffer reads nothing",
       Script({}),
       {{0, 0, ""}, {64, 20, "eof"}, {64, 0, "eof"}},
       true,
       {},
       [](const ObjectSelectResponse& s) { EXPECT_EQ(s.Frame.StatsFrame.BytesScanned, 20); }},
      {"records longer than the buffer over several reads",
       Script({typed, Msg(MK::End)}),
       {{8, 8, ""}, {8, 8, ""}, {8, 4, "eof"}, {8, 0, "eof"}},
       true,
       {},
       [](const ObjectSelectResponse& s) { EXPECT_EQ(s.Frame.DataFrame.ContentType, "text/csv"); }},
      {"a wrong message CRC fails the read of the last byte",
       Script({bad_crc, Msg(MK::End)}),
       {{8, 8, ""}, {8, 8, ""}, {8, 0, ChecksumText("RecordFrame", records_crc, records_crc + 1)}, {8, 0, "eof"}},
       true},
      {"a changed record byte fails the read of the last byte",
       Script({flipped_payload, Msg(MK::End)}),
       {{16, 16, ""}, {16, 0, ChecksumText("RecordFrame", flipped_cal, records_crc)}, {16, 0, "eof"}},
       true},
      {"an empty records payload consumes its CRC at once",
       Script({Records(0), Records(), Msg(MK::End)}),
       {{64, 20, "eof"}},
       true},
      {"a continuation is invisible",
       Script({Records(10), Msg(MK::Cont), Records(), Msg(MK::End)}),
       {{64, 20, "eof"}},
       true},
      {"\"Continuation\" is no event type",
       Script({Records(10), WithHeaders(Msg(MK::Cont), {{":message-type", "event"}, {":event-type", "Continuation"}})}),
       {{64, 10, "header parse failed, invalid event-type, headers: map[:event-type:Continuation :message-type:event]\n"},
        {64, 0, "header parse failed, invalid event-type, headers: map[:event-type:Continuation :message-type:event]\n"}},
       false},
      {"progress and statistics are decoded and deliver nothing",
       Script({progress, stats, Msg(MK::End)}),
       {{64, 0, "eof"}},
       true,
       {},
       [](const ObjectSelectResponse& s) {
         EXPECT_EQ(s.Frame.ProgressFrame.BytesScanned, 7);
         EXPECT_EQ(s.Frame.ProgressFrame.BytesProcessed, 6);
         EXPECT_EQ(s.Frame.ProgressFrame.BytesReturned, 5);
         EXPECT_EQ(s.Frame.StatsFrame.BytesScanned, 20);
         EXPECT_EQ(s.Frame.StatsFrame.BytesProcessed, 19);
         EXPECT_EQ(s.Frame.StatsFrame.BytesReturned, 18);
       }},
      {"an error event on every read",
       Script({Records(10), error}),
       {{64, 10, error_text}, {64, 0, error_text}, {64, 0, error_text}},
       false,
       {},
       [](const ObjectSelectResponse& s) {
         // Stops the check before the optional is dereferenced when no error event was stored.
         ASSERT_TRUE(s.Frame.ErrorFrame);
         EXPECT_EQ(s.Frame.ErrorFrame->Code, "InvalidQuery");
         EXPECT_EQ(s.Frame.ErrorFrame->Message, "no such column");
       }},
      {"a changed prelude byte",
       Script({flipped_prelude, Msg(MK::End)}),
       {{64, 0, ChecksumText("Prelude", prelude_cal, prelude_rec)}, {64, 0, ChecksumText("Prelude", prelude_cal, prelude_rec)}},
       false},
      {"the body ends where a prelude is due",
       Script({Records(), Msg(MK::End)}, records_msg.size()),
       {{64, 20, "eof"}, {64, 0, "eof"}},
       false},
      {"the body ends inside a prelude",
       Script({Records(), Msg(MK::End)}, records_msg.size() + 5),
       {{64, 20, "eof"}, {64, 0, "eof"}},
       false},
      {"the body ends inside the header entries",
       Script({Records(), Msg(MK::End)}, 12 + 3),
       {{64, 0, "eof"}, {64, 0, "eof"}},
       false},
      {"the body ends inside a statistics payload",
       Script({stats, Msg(MK::End)}, stats_msg.size() - 4 - 5),
       {{64, 0, "eof"}, {64, 0, "eof"}},
       false},
      {"the body ends inside a message CRC",
       Script({Records(), Msg(MK::End)}, records_msg.size() - 2),
       {{64, 0, "eof"}, {64, 0, "eof"}},
       false},
      {"the body ends inside record bytes",
       Script({Records(), Msg(MK::End)}, records_msg.size() - 4 - 15),
       {{64, 0, eof_records}, {64, 0, eof_records}},
       false},
      {"no message type",
       Script({WithHeaders(Records(), {{":event-type", "Records"}})}),
       {{64, 0, "header parse failed, no message-type, headers: map[:event-type:Records]\n"}},
       false},
      {"no event type",
       Script({WithHeaders(Records(), {{":message-type", "event"}})}),
       {{64, 0, "header parse failed, no event-type, headers: map[:message-type:event]\n"}},
       false},
      {"an unknown message type",
       Script({WithHeaders(Records(), {{":message-type", "notice"}, {":event-type", "Records"}})}),
       {{64, 0, "header parse failed, invalid message-type: headers: map[:event-type:Records :message-type:notice]\n"}},
       false},
  };
  // The rows share one server and run one after another; RunTrace replaces the script each time,
  // so no row depends on the one before.
  for (const ReaderCase& rc : cases) RunTrace(client(), *ops_.server, opt_, rc);
  (void)all;
}

// Sends lengths that contradict the message around them and expects each to be refused, with the
// same error on the next read. Since the length text is expected rather than the checksum text,
// the forged preludes must carry a matching CRC.
TEST_F(SelectTest, EveryLengthIsBoundedBeforeUse) {
  // Overrides only the two announced lengths; the bytes that follow stay those of an ordinary
  // records message. With 25 and 10, the total is one short of the required 10 + 16 = 26.
  auto lengths = [](int32_t total, int32_t headers) {
    SelectMessage m = Records();
    m.total_length = total;
    m.header_length = headers;
    return m;
  };
  // Replaces the encoded header entries with raw bytes, for entries the normal encoder would not
  // write.
  auto raw = [](std::string block) {
    SelectMessage m = Records();
    m.raw_headers = std::move(block);
    return m;
  };
  auto length_text = [](int64_t t, int64_t h) {
    return "parse type: Prelude, invalid length, total: " + std::to_string(t) + ", headers: " + std::to_string(h) + "\n";
  };
  // An entry of ":message-type" "event", then one whose value length (0x0100) runs past H.
  const std::string good_entry = std::string("\x0d:message-type\x07\x00\x05" "event", 22);
  // This entry has 1 + 3 + 1 + 2 bytes before its value and only "xy" left for it, where 256 bytes
  // are announced. The explicit lengths, 22 and 9, keep the zero bytes from ending the strings
  // early, and the literals are split because a letter such as the 'e' of "event" would be read as
  // part of the hex escape.
  const std::string past_h = good_entry + std::string("\x03" "abc\x07\x01\x00" "xy", 9);
  SelectMessage big_progress = Msg(MK::Progress);
  big_progress.xml = "<Progress><BytesScanned>1</BytesScanned></Progress>";
  SelectStreamSettings small_xml;
  // The XML above is 51 bytes long, so a cap of 16 refuses it although the message is far below
  // MaxMessageLength.
  small_xml.MaxXmlPayload = 16;
  SelectStreamSettings small_cap;
  small_cap.MaxMessageLength = 64;
  const int64_t records_len = static_cast<int64_t>(Encoded(Records()).size());
  // A message is 16 bytes of framing (two lengths and two CRCs), the headers and the payload, so
  // taking 16 and the 20 record bytes from the total leaves H, which the error text must name.
  const int64_t records_h = records_len - 16 - 20;
  const int64_t progress_len = static_cast<int64_t>(Encoded(big_progress).size());
  const int64_t progress_h = progress_len - 16 - static_cast<int64_t>(big_progress.xml.size());

  // Two reads with the same text: a bad length fails the stream for good, as the start of the next
  // message can no longer be found.
  auto refused = [](std::string text) { return std::vector<Step>{{64, 0, text}, {64, 0, text}}; };
  // In the 2 GiB row, PayloadLength of 12 shows that nothing beyond the prelude was read. In the
  // last two header rows the map in the text lists the entries parsed before the bad one: none,
  // then ":message-type".
  const ReaderCase cases[] = {
      {"a total below the headers and 16", Script({lengths(25, 10)}), refused(length_text(25, 10)), false},
      {"a total above the cap", Script({lengths((16 << 20) + 1, 10)}), refused(length_text((16 << 20) + 1, 10)), false},
      {"a negative headers length", Script({lengths(100, -1)}), refused(length_text(100, -1)), false},
      {"2 GiB announced are refused at the prelude",
       Script({lengths(0x7fffffff, 10)}),
       refused(length_text(0x7fffffff, 10)),
       false,
       {},
       [](const ObjectSelectResponse& s) { EXPECT_EQ(s.Frame.PayloadLength, 12u); }},
      {"a message above a cap of 64 bytes",
       Script({Records()}),
       refused(length_text(records_len, records_h)),
       false,
       small_cap},
      {"a name length of 200 (-56 signed)",
       Script({raw(std::string("\xc8", 1) + std::string(40, 'n'))}),
       refused("header parse failed, invalid entry length, headers: map[]\n"),
       false},
      {"a value length past the headers",
       Script({raw(past_h)}),
       refused("header parse failed, invalid entry length, headers: map[:message-type:event]\n"),
       false},
      {"a progress payload above its cap",
       Script({big_progress}),
       refused(length_text(progress_len, progress_h)),
       false,
       small_xml},
  };
  for (const ReaderCase& rc : cases) RunTrace(client(), *ops_.server, opt_, rc);
}

// Time moves only through the fake clock, so the time-out is tested to the second without waiting
// for it. The rows cover the default of 3 seconds and a setting of 7.
TEST_F(SelectTest, AStalledAnswerTimesOutOnceAndForAllAndCloseEndsTheRead) {
  struct Case {
    std::optional<int> timeout;  // the setting; none: the default
    int advance;
    const char* says;
  } cases[] = {{std::nullopt, 3, "timeout is 3(second),need read:12"}, {7, 7, "timeout is 7(second),need read:12"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.says);
    auto clock = std::make_shared<cx_common::FakeClock>();
    // Has to be in place before Select, because the stream is handed its clock when it is created.
    client().Clock = clock;
    SelectScript stall = Script({});
    // The answer's headers still arrive, so Select succeeds, but no body byte does; the first
    // read, for the 12 bytes of a prelude, is the one that waits.
    stall.stall_at = 0;
    ops_.server->SetSelect(stall);
    SelectStreamSettings settings;
    if (tc.timeout) settings.TimeoutSeconds = *tc.timeout;
    auto s = client().Object.Select(nullptr, kSelectKey, opt_, &settings);
    ASSERT_TRUE(s) << s.error().Text();
    // Taken from the answer because the time-out text begins with it.
    const std::string request_id = (*s)->Headers.Get("x-vabo-request-id");
    ASSERT_FALSE(request_id.empty());

    SelectRead first;
    std::vector<char> buf(64);
    // Read blocks until the clock moves, so it needs its own thread. The stream, buffer and result
    // are declared earlier and therefore outlive the thread, whose destructor joins it.
    std::jthread reader([&] { first = (*s)->Read(buf); });
    // The clock may be advanced only once the reader sleeps on it; moved earlier, the wait would
    // start from the later time and the steps below would not reach its end.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    // Stops one second short, at 2 of 3 or 6 of 7; a reader still asleep there shows that the wait
    // is not cut short.
    clock->Advance(std::chrono::seconds(tc.advance - 1));
    ASSERT_TRUE(clock->WaitForSleepers(1));  // not yet
    clock->Advance(std::chrono::seconds(1));
    // The join also makes it valid to look at `first`, which the reader thread writes without a
    // lock.
    reader.join();
    const std::string want = "requestId: " + request_id + ", readLen timeout, " + tc.says;
    ASSERT_TRUE(first.err);
    EXPECT_EQ(first.err->Text(), want);
    EXPECT_EQ(first.err->Kind(), cx_common::ErrorKind::kDeadline);
    EXPECT_EQ(first.n, 0u);
    // Failed: the next read gives the same error without waiting again (were it to wait, the
    // clock is moved on to release it and the test fails).
    std::atomic<bool> returned{false};
    SelectRead again;
    std::jthread second([&] {
      again = (*s)->Read(buf);
      returned = true;
    });
    // Polls in real time, as the fake clock stands still. Only the atomic flag is looked at while
    // the thread may run; `again` is left alone until the join.
    const bool at_once = testing_support::PollUntil([&] { return returned.load(); });
    if (!at_once) clock->Advance(std::chrono::seconds(100));
    second.join();
    EXPECT_TRUE(at_once);
    ASSERT_TRUE(again.err);
    EXPECT_EQ(again.err->Text(), want);

    // The stalled read still waits in the body; closing ends it at once, not when the answer would.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE((*s)->Close());
    // Measured on the real clock, since Close has to join a task that is blocked in the body and
    // not in a clock wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE((*s)->Closed());
    client().Clock = nullptr;
  }
}

TEST_F(SelectTest, SelectToFileReplacesTheFileOrDrainsAndCloses) {
  testing_support::TempDir tmp("select-file");
  const std::string path = tmp.path() + "/out.csv";
  // The temporary stream is destroyed at the end of the statement, so the old content is on disk
  // before the select. It is longer than the 20 record bytes, and a file that was not truncated
  // would keep its tail.
  std::ofstream(path) << "an older and much longer content than the records";
  ObjectSelectResponsePtr stream;
  ASSERT_TRUE(client().Object.SelectToFile(nullptr, kSelectKey, path, opt_, &stream));
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), kSelectObject);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->Finish);
  EXPECT_TRUE(stream->Closed());

  // A new file is made rw-rw-r-- less the umask.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    // The umask belongs to the whole process and is put back after the call. A mask of 022 gives
    // 0664 & ~022 = 0644, a mask of 0 the full 0664.
    const mode_t old = ::umask(mask);
    // Each mask gets its own file name, because the mode is applied only when a file is created.
    const std::string fresh = tmp.path() + "/fresh-" + std::to_string(mask);
    ASSERT_TRUE(client().Object.SelectToFile(nullptr, kSelectKey, fresh, opt_));
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664 & ~mask);
  }

  // The parent directories do not exist, so opening the file fails for a reason that does not
  // depend on the user's permissions.
  const std::string unopenable = tmp.path() + "/no/such/dir/out.csv";
  ObjectSelectResponsePtr drained;
  ops_.server->ClearJournal();
  // The stream is handed back on failure too, which lets the checks below see how far it was read.
  auto st = client().Object.SelectToFile(nullptr, kSelectKey, unopenable, opt_, &drained);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + unopenable + ": No such file or directory");
  EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kNotFound);
  struct stat none{};
  // The failed call must not have created the path on the way.
  EXPECT_NE(::stat(unopenable.c_str(), &none), 0);
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->Finish);  // read to its end event
  EXPECT_TRUE(drained->Closed());
  // Statistics arrive after the records, so this value shows that the record bytes were read past
  // and not left in the body.
  EXPECT_EQ(drained->Frame.StatsFrame.BytesReturned, 20);
  // The select was sent once even though there was no file to write to, and the failed open did
  // not cause a second request.
  EXPECT_EQ(Journal().size(), 1u);
}

}  // namespace
}  // namespace trelkit
