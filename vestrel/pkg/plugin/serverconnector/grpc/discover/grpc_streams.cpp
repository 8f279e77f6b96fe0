// The discover and watch streams over gRPC channels.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "v1/grpc/vestrelapi.grpc.pb.h"
#include "v2/grpc/vestrelapi.grpc.pb.h"
#include "vestrel/pkg/plugin/serverconnector/common/common.h"
#include "vestrel/pkg/plugin/serverconnector/grpc/discover/discover.h"

namespace vestrel::plugin::serverconnector::grpc::discover {

namespace {

// Opens the discover and watch calls on a connection's channel and puts them behind the
// DiscoverClient and WatchClient interfaces. Each creator returns a function that makes a Stream,
// starts the stub's call on the context the Stream owns, and hands back a client together with a
// cancel function. Sends, receives and the half-close go through the client to the Stream, while
// cancel acts on the context and may come from another thread. A failed receive is the end of a
// Stream.
constexpr const char* kDiscoverMethod = "/v1.VestrelGRPC/Discover";

// The end of a stream is an error for the reader even when the status is OK, hence EOF. Otherwise
// the number goes into the text: DEADLINE_EXCEEDED is 4, so it gives kDeadline and "rpc error:
// code = 4 desc = ...".
cx_common::Error StatusError(const ::grpc::Status& st) {
  cx_common::ErrorKind kind = cx_common::ErrorKind::kUnavailable;
  if (st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) kind = cx_common::ErrorKind::kDeadline;
  if (st.error_code() == ::grpc::StatusCode::CANCELLED) kind = cx_common::ErrorKind::kCancelled;
  if (st.ok()) return cx_common::Error(cx_common::ErrorKind::kUnavailable, "EOF");
  return cx_common::Error(kind, fmt::format("rpc error: code = {} desc = {}", static_cast<int>(st.error_code()),
                                            st.error_message()));
}

// One bidirectional call: its context, the stub's stream and the channel they run on. Receives
// run on one thread, sends and the half-close on another; gRPC allows one of each at a time.
template <typename Req, typename Rsp>
class Stream {
 public:
  // rw_ is still empty here, because the stub's call needs the context this object owns; set has
  // to follow before a send, receive or half-close.
  Stream(std::unique_ptr<common::CallContext> call, std::shared_ptr<::grpc::Channel> channel)
      : call_(std::move(call)), channel_(std::move(channel)) {}
  ~Stream() {
    if (rw_) {
      // Finish waits for the call to end, so the cancel comes first. Finish may run once per call,
      // so it is left out when Recv has already done it.
      call_->Get().TryCancel();
      if (!finished_) (void)rw_->Finish();
    }
  }
  common::CallContext& call() { return *call_; }
  void set(std::unique_ptr<::grpc::ClientReaderWriter<Req, Rsp>> rw) { rw_ = std::move(rw); }

  cx_common::Status CloseSend() {
    if (!rw_->WritesDone()) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "half-close on an ended stream");
    return cx_common::Ok();
  }
  // Blocks until a message arrives or the stream ends. After a failure it must not be called
  // again, since the call is then finished.
  cx_common::Result<std::shared_ptr<Rsp>> Recv() {
    auto out = std::make_shared<Rsp>();
    if (rw_->Read(out.get())) return out;
    finished_ = true;
    return cx_common::Fail(StatusError(rw_->Finish()));
  }
  cx_common::Status Send(const Req& req) {
    if (!rw_->Write(req)) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "EOF: the stream has ended");
    return cx_common::Ok();
  }
  // Holds a plain pointer to the context, so the function may be called only while this Stream
  // lives. TryCancel may come from another thread and makes a blocked Read return.
  cx_common::CancelFunc Canceller() {
    ::grpc::ClientContext* ctx = &call_->Get();
    return [ctx] { ctx->TryCancel(); };
  }

 private:
  // Declared first and so destroyed last: the context has to outlive the reader-writer that runs
  // on it.
  std::unique_ptr<common::CallContext> call_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::grpc::ClientReaderWriter<Req, Rsp>> rw_;
  std::atomic<bool> finished_{false};
};

class GrpcDiscoverClient final : public DiscoverClient {
 public:
  GrpcDiscoverClient(std::unique_ptr<Stream<v1::DiscoverRequest, v1::DiscoverResponse>> s, grpcclient::AuthorityKey key,
                     cx_common::ClockPtr clock)
      : s_(std::move(s)), key_(std::move(key)), clock_(std::move(clock)) {}
  cx_common::Status CloseSend() override { return s_->CloseSend(); }
  cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> Recv() override { return s_->Recv(); }
  cx_common::Status Send(v1::DiscoverRequest& request) override {
    // Done for each message, with the wall-clock time of that send, and before the request is
    // written.
    grpcclient::StreamAddAuthority(key_, kDiscoverMethod, request, clock_->WallNow());
    return s_->Send(request);
  }

 private:
  std::unique_ptr<Stream<v1::DiscoverRequest, v1::DiscoverResponse>> s_;
  grpcclient::AuthorityKey key_;
  cx_common::ClockPtr clock_;
};

class GrpcWatchClient final : public WatchClient {
 public:
  explicit GrpcWatchClient(std::unique_ptr<Stream<v2::WatchReq, v2::WatchRsp>> s) : s_(std::move(s)) {}
  cx_common::Status CloseSend() override { return s_->CloseSend(); }
  cx_common::Result<std::shared_ptr<v2::WatchRsp>> Recv() override { return s_->Recv(); }
  cx_common::Status Send(v2::WatchReq& request) override { return s_->Send(request); }

 private:
  std::unique_ptr<Stream<v2::WatchReq, v2::WatchRsp>> s_;
};

cx_common::Error NoChannel(const network::Connection& conn) {
  return cx_common::Error(cx_common::ErrorKind::kUnavailable, fmt::format("connection {} has no channel", conn.String()));
}

}  // namespace

DiscoverClientCreator GrpcDiscoverClientCreator(cx_common::ContextPtr parent, ChannelOfFn channelOf,
                                                grpcclient::AuthorityKey key, cx_common::ClockPtr clock) {
  clock = cx_common::OrSystemClock(std::move(clock));
  return [parent, channelOf, key, clock](const std::string& reqID, const network::ConnectionPtr& conn,
                                         cx_common::Duration timeout) -> cx_common::Result<OpenedStream<DiscoverClient>> {
    auto channel = conn ? channelOf(*conn) : nullptr;
    if (!channel) return cx_common::Fail(NoChannel(*conn));
    auto s = std::make_unique<Stream<v1::DiscoverRequest, v1::DiscoverResponse>>(
        common::CreateHeaderContextWithReqId(parent, timeout, reqID), channel);
    auto stub = ::v1::VestrelGRPC::NewStub(channel);
    // The context must keep its address for the whole call. It does, because the Stream stays on
    // the heap and just the pointer to it moves into the client.
    s->set(stub->Discover(&s->call().Get()));
    OpenedStream<DiscoverClient> out;
    // Taken before the next line moves s away and leaves it null.
    out.cancel = s->Canceller();
    out.client = std::make_unique<GrpcDiscoverClient>(std::move(s), key, clock);
    return out;
  };
}

WatchClientCreator GrpcWatchClientCreator(cx_common::ContextPtr parent, ChannelOfFn channelOf) {
  return [parent, channelOf](const std::string& reqID, const network::ConnectionPtr& conn,
                             cx_common::Duration timeout) -> cx_common::Result<OpenedStream<WatchClient>> {
    auto channel = conn ? channelOf(*conn) : nullptr;
    if (!channel) return cx_common::Fail(NoChannel(*conn));
    // The Stream keeps the channel too, since the stub below goes away when this function returns
    // while the call runs on.
    auto s = std::make_unique<Stream<v2::WatchReq, v2::WatchRsp>>(
        common::CreateHeaderContextWithReqId(parent, timeout, reqID), channel);
    auto stub = ::api::v2::grpc::VestrelGRPC::NewStub(channel);
    s->set(stub->Watch(&s->call().Get()));
    OpenedStream<WatchClient> out;
    out.cancel = s->Canceller();
    out.client = std::make_unique<GrpcWatchClient>(std::move(s));
    return out;
  };
}

}  // namespace vestrel::plugin::serverconnector::grpc::discover
