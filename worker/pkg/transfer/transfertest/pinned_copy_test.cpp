// A copy is of one version of the source object, whole, or it fails: the job's pipeline copies a
// four-part file into the storage stand-in from two kinds of source peer (another bucket of the
// storage stand-in, and a plain web origin for URL lists), while the peer changes the object at
// an exact point of the copy or answers as a source that changed does.
#include <gtest/gtest.h>

#include <functional>

#include "framework/cx_common/md5.h"
#include "testing/origin/origin.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/scheduler.h"
#include "worker/pkg/transfer/transfertest/storecopy_testing.h"
#include "worker/pkg/transfer/transfertest/swapsource_testing.h"
#include "worker/pkg/transfer/urls/urls.h"
#include "worker/pkg/transfer/vabo/downloader.h"

namespace worker::transfer::transfertest {
namespace {

constexpr int64_t kMiB = 1 << 20;

// A source peer as the table drives it: the member under test over it, and the peer's levers. A
// lever that makes answers misbehave holds for every read that follows, so that the pipeline's
// own second attempts meet it too.
struct Peer {
  std::string name;
  std::shared_ptr<TransInMem> member;
  std::function<void(const std::string& key, const std::string& bytes)> put;  // store (another version of) the object
  std::function<void(const std::string& key, uint64_t bytes)> cutGets;        // bodies end after `bytes`
  std::function<void(const std::string& key, uint64_t total)> misstateTotal;  // 206 answers name another size
  std::function<void(const std::string& key)> refuseGets;                     // GETs answer 412
};

// The storage stand-in's source bucket, read by the storage member.
Peer StorePeer(StoreCopy& c) {
  Peer p;
  p.name = "storage stand-in";
  vabo::Options o;
  o.counter = NewIOCounter;
  o.transport = c.wire;
  o.countHead = [](const std::string&) {};
  o.logger = cx_logger::Logger::Nop();
  auto made = vabo::New(TwoBuckets::kSrcKey, TwoBuckets::kSrcSecret, TwoBuckets::kRegion, TwoBuckets::kSrcBucket,
                        StoreCopy::kJob, std::move(o));
  EXPECT_TRUE(made) << made.error().Text();
  if (made) p.member = *made;
  testing_vabo::Server* s = c.server.get();
  p.put = [s](const std::string& key, const std::string& bytes) {
    auto st = s->PutObject(TwoBuckets::kSrcBucket, key, bytes);
    EXPECT_TRUE(st) << st.error().Text();
  };
  auto fault = [s](const std::string& key, const std::function<void(testing_vabo::FaultSpec&)>& set) {
    testing_vabo::FaultSpec f;
    f.method = "GET";
    f.path = "/" + key + "*";
    f.times = 100;
    set(f);
    auto st = s->AddFault(f);
    EXPECT_TRUE(st) << st.error().Text();
  };
  p.cutGets = [fault](const std::string& key, uint64_t n) { fault(key, [n](auto& f) { f.cut_after = n; }); };
  p.misstateTotal = [fault](const std::string& key, uint64_t t) { fault(key, [t](auto& f) { f.range_total = t; }); };
  p.refuseGets = [fault](const std::string& key) {
    fault(key, [](auto& f) {
      f.status = 412;
      f.code = "PreconditionFailed";
    });
  };
  return p;
}

// A web origin serving the object with an entity tag of its bytes, read by the URL-list member.
Peer OriginPeer(testing_origin::Origin& origin) {
  Peer p;
  p.name = "web origin";
  urls::Options o;
  o.counter = NewIOCounter;
  o.logger = cx_logger::Logger::Nop();
  auto made = urls::New(origin.HostPort(), StoreCopy::kJob, std::move(o));
  EXPECT_TRUE(made) << made.error().Text();
  if (made) p.member = *made;
  testing_origin::Origin* s = &origin;
  p.put = [s](const std::string& key, const std::string& bytes) {
    s->Put("/" + key, {bytes, {{"ETag", "\"" + cx_common::Md5ToHex(bytes) + "\""}}});
  };
  p.cutGets = [s](const std::string&, uint64_t n) { s->CutGets(100, n); };
  p.misstateTotal = [s](const std::string&, uint64_t t) { s->MisstateRangeTotal(100, t); };
  // The origin refuses a read whose condition fails: the object is replaced under the same
  // length right after the metadata read, and every pinned read meets a 412.
  p.refuseGets = nullptr;
  return p;
}

enum class Change { kNone, kAfterPart1, kAfterMeta, kOtherTotal, kCutBody, kRefused };

TEST(PinnedCopy, ASourceThatChangesDuringTheCopyFailsTheFileOrIsCopiedWhole) {
  StoreCopy c;
  ASSERT_TRUE(c.Start().has_value());
  auto origin = testing_origin::Origin::Start();
  ASSERT_TRUE(origin) << origin.error().Text();
  Peer peers[] = {StorePeer(c), OriginPeer(**origin)};

  const struct {
    std::string name;
    Change change;
  } rows[] = {
      {"unchanged", Change::kNone},
      {"replaced after part 1 was read", Change::kAfterPart1},
      {"replaced between the metadata read and the first read", Change::kAfterMeta},
      {"a 206 naming another total", Change::kOtherTotal},
      {"bodies that end short of their length", Change::kCutBody},
      {"reads refused with 412", Change::kRefused},
  };
  const std::string a = TwoBuckets::Content(3 * kMiB + 4321, 'a');
  const std::string b = TwoBuckets::Content(a.size(), 'b');  // the same size, other bytes
  int n = 0;
  for (Peer& peer : peers) {
    ASSERT_TRUE(peer.member) << peer.name;
    for (const auto& row : rows) {
      SCOPED_TRACE(peer.name + ": " + row.name);
      const std::string key = "pin/file-" + std::to_string(++n) + ".bin";
      peer.put(key, a);
      std::shared_ptr<TransInMem> in = peer.member;
      switch (row.change) {
        case Change::kNone:
          break;
        case Change::kAfterPart1:
          in = std::make_shared<SwapSource>(peer.member, SwapSource::At::kAfterFirstPart, [&] { peer.put(key, b); });
          break;
        case Change::kAfterMeta:
          in = std::make_shared<SwapSource>(peer.member, SwapSource::At::kAfterMeta, [&] { peer.put(key, b); });
          break;
        case Change::kOtherTotal:
          peer.misstateTotal(key, a.size() + 1);
          break;
        case Change::kCutBody:
          peer.cutGets(key, 1000);
          break;
        case Change::kRefused:
          if (peer.refuseGets) {
            peer.refuseGets(key);
          } else {
            in = std::make_shared<SwapSource>(peer.member, SwapSource::At::kAfterMeta, [&] { peer.put(key, b); });
          }
          break;
      }
      auto r = c.Copy(in, key, static_cast<int64_t>(a.size()));
      if (row.change == Change::kOtherTotal || row.change == Change::kCutBody || row.change == Change::kRefused) {
        c.server->ClearFaults();
      }
      (*origin)->CutGets(0, 0);
      (*origin)->MisstateRangeTotal(0, 0);
      ASSERT_TRUE(r) << r.error().Text();
      auto copied = c.dst->Get(key);
      if (row.change == Change::kNone) {
        ASSERT_FALSE(r->Err) << r->Err->Text();
        ASSERT_TRUE(copied) << copied.error().Text();
        EXPECT_TRUE(*copied == a) << "the copy's bytes differ";
        continue;
      }
      if (row.change == Change::kAfterMeta && !r->Err) {
        // Copied after all: then whole and of the one version the source holds now.
        ASSERT_TRUE(copied) << copied.error().Text();
        EXPECT_TRUE(*copied == b) << "a copy of two versions, or of the old one, was reported done";
        continue;
      }
      ASSERT_TRUE(r->Err) << "reported done";
      if (row.change != Change::kCutBody) {
        EXPECT_TRUE(r->Err->Text().starts_with(downloader::kSourceChanged)) << r->Err->Text();
      }
      EXPECT_FALSE(copied) << "an object was completed at the destination";
    }
  }
}

}  // namespace
}  // namespace worker::transfer::transfertest
