/*
 * Runs one client subcommand against the registry. RunClient loads the configuration, starts a
 * consumer from it and hands that to a Session, which picks the method for the command, copies the
 * options into a request, makes the call and prints the answer. Provider calls and quota requests
 * reuse the consumer's SDK context instead of starting a client of their own. Every failure
 * becomes one line on the error stream and status 1. The Session destroys the consumer when it
 * ends, so all calls and printing have to happen inside Run.
 */
#include "tools/vestrel-cli/client/client.h"

#include <memory>
#include <string>
#include <utility>

#include "framework/cx_common/context.h"
#include "tools/vestrel-cli/command/print.h"
#include "vestrel/api/consumer_api.h"
#include "vestrel/pkg/config/cli.h"
#include "vestrel/pkg/config/sections.h"
#include "vestrel/pkg/flow/engine.h"
#include "vestrel/pkg/model/duration.h"
#include "vestrel/pkg/model/lookup_requests.h"
#include "vestrel/pkg/model/provider_requests.h"
#include "vestrel/pkg/model/quota.h"
#include "vestrel/pkg/model/statistics.h"

namespace tools::vestrel_cli::client {

namespace {

namespace api = vestrel::api;
namespace model = vestrel::model;
using command::ClientCommand;
using command::ClientOptions;

// One subcommand's run over a started client; Run answers the exit status.
class Session {
 public:
  Session(const ClientOptions& o, api::ConsumerAPIImplPtr consumer, std::ostream& out, std::ostream& err)
      : o_(o), consumer_(std::move(consumer)), out_(out), err_(err) {}
  // Runs on each way out of Run, early failures included, so the methods can simply return.
  // Copying is deleted because a second Session would destroy the same consumer again.
  ~Session() { consumer_->Destroy(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Run() {
    switch (o_.command) {
      case ClientCommand::One: return One();
      case ClientCommand::All: return All();
      case ClientCommand::Instances: return Instances();
      case ClientCommand::Watch: return Watch();
      case ClientCommand::Register: return Register();
      case ClientCommand::Heartbeat: return Heartbeat();
      case ClientCommand::Deregister: return Deregister();
      case ClientCommand::Result: return Result();
      case ClientCommand::Quota: return Quota();
    }
    // Reached only by a value outside the cases above; each of them returns.
    return Failed("unknown command");
  }

 private:
  int Failed(const std::string& text) {
    err_ << "vestrel-cli " << command::ClientCommandName(o_.command) << ": " << text << "\n";
    return 1;
  }
  int Failed(const cx_common::Error& e) { return Failed(e.Text()); }

  template <typename Request>
  void Fill(Request& r) const {
    r.Namespace = o_.ns;
    r.Service = o_.svc;
    // Set only when the option was given, which leaves the request's own default in force
    // otherwise.
    if (o_.timeout) r.Timeout = *o_.timeout;
  }
  template <typename Request>
  void FillInstance(Request& r) const {
    Fill(r);
    r.Host = o_.host;
    r.Port = o_.port;
    r.ServiceToken = o_.token;
  }

  void PrintAll(const std::vector<model::InstancePtr>& list) {
    for (const auto& i : list) {
      // The list may hold null entries, which are skipped rather than dereferenced.
      if (i) out_ << command::InstanceLine(*i) << "\n";
    }
  }
  // Shared ending of the three lookups. It prints while the caller's request is still alive, and
  // an empty list counts as success with no output.
  int Printed(const cx_common::Result<const model::InstancesResponse*>& got) {
    if (!got) return Failed(got.error());
    PrintAll((*got)->Instances);
    return 0;
  }

  int One() {
    model::GetOneInstanceRequest r;
    Fill(r);
    r.Metadata = o_.metadata;
    return Printed(consumer_->GetOneInstance(&r));
  }
  int Instances() {
    model::GetInstancesRequest r;
    Fill(r);
    r.Metadata = o_.metadata;
    return Printed(consumer_->GetInstances(&r));
  }
  // Unlike One and Instances, this sends no metadata, so a filter in the options has no effect on
  // it.
  int All() {
    model::GetAllInstancesRequest r;
    Fill(r);
    return Printed(consumer_->GetAllInstances(&r));
  }

  int Watch() {
    model::WatchServiceRequest r;
    r.Key = {o_.ns, o_.svc};
    auto got = consumer_->WatchService(&r);
    if (!got) return Failed(got.error());
    // The current list is printed before the queue is checked, so it appears even if the watch
    // then fails for want of a queue.
    if (got->GetAllInstancesResp) PrintAll(got->GetAllInstancesResp->Instances);
    if (!got->EventChannel) return Failed("the configured subscription plugin hands out no event queue");
    // Flushed so that a reader on a pipe sees the list before the first change arrives;
    // client_test.cpp waits for exactly that.
    out_.flush();
    // One deadline covers the whole watch and is not renewed by an event: with a wait of 30s, an
    // event at 29s leaves one second for the next.
    auto [ctx, cancel] = cx_common::WithTimeout(cx_common::Background(), o_.wait);
    int seen = 0;
    // A count of 0 sets no limit, so the loop then runs until Receive comes back empty.
    while (o_.events == 0 || seen < o_.events) {
      auto event = got->EventChannel->Receive(ctx);
      if (!event) break;
      ++seen;
      // An event of another type prints nothing but has already been counted in `seen`.
      if (const auto* e = dynamic_cast<const model::InstanceEvent*>(event->get())) {
        for (const auto& line : command::EventLines(*e)) out_ << line << "\n";
      }
      out_.flush();
    }
    cancel();
    // Running out of time is a failure only if a number was asked for: 0 of 1 fails, while with a
    // count of 0 the watch ends with status 0.
    if (o_.events > 0 && seen < o_.events) {
      return Failed(std::to_string(seen) + " of " + std::to_string(o_.events) + " events came within " +
                    model::DurationText(o_.wait));
    }
    return 0;
  }

  api::ProviderAPIPtr Provider() { return api::NewProviderAPIByContext(consumer_->SDKContext()); }

  int Register() {
    model::InstanceRegisterRequest r;
    FillInstance(r);
    r.TTL = o_.ttl;
    r.Weight = o_.weight;
    auto got = Provider()->Register(&r);
    if (!got) return Failed(got.error());
    out_ << "id=" << (*got)->InstanceID << " existed=" << ((*got)->Existed ? "true" : "false") << "\n";
    return 0;
  }
  // Sends the id together with host, port and token, each as the options hold it. The id may be
  // empty, in which case host and port name the instance.
  template <typename Request>
  void FillIdentity(Request& r) const {
    FillInstance(r);
    r.InstanceID = o_.id;
  }
  int Heartbeat() {
    model::InstanceHeartbeatRequest r;
    FillIdentity(r);
    if (auto st = Provider()->Heartbeat(&r); !st) return Failed(st.error());
    out_ << "heartbeat sent\n";
    return 0;
  }
  int Deregister() {
    model::InstanceDeRegisterRequest r;
    FillIdentity(r);
    if (auto st = Provider()->Deregister(&r); !st) return Failed(st.error());
    out_ << "deregistered\n";
    return 0;
  }

  // The result is reported for the client's own record of the instance, so that its
  // statistics and breakers count it.
  int Result() {
    model::GetAllInstancesRequest all;
    Fill(all);
    auto got = consumer_->GetAllInstances(&all);
    if (!got) return Failed(got.error());
    model::InstancePtr called;
    for (const auto& i : (*got)->Instances) {
      if (!i) continue;
      // A given id decides alone; host and port are compared only without one. The search stops at
      // the first match.
      const bool match = o_.id.empty() ? i->GetHost() == o_.host && static_cast<int>(i->GetPort()) == o_.port
                                       : i->GetId() == o_.id;
      if (match) {
        called = i;
        break;
      }
    }
    if (!called) {
      const std::string which = o_.id.empty() ? o_.host + ":" + std::to_string(o_.port) : o_.id;
      return Failed("no instance " + which + " in " + o_.ns + "/" + o_.svc);
    }
    model::ServiceCallResult result;
    result.SetCalledInstance(called)
        .SetRetStatus(o_.failed ? model::RetFail : model::RetSuccess)
        .SetRetCode(o_.code)
        .SetDelay(o_.delay);
    // A call reported as failed is still a successful report, so -status fail ends with status 0
    // as long as the client accepts it.
    if (auto st = consumer_->UpdateServiceCallResult(&result); !st) return Failed(st.error());
    out_ << "reported id=" << called->GetId() << " status=" << (o_.failed ? "fail" : "success")
         << " code=" << o_.code << " delay=" << model::DurationText(o_.delay) << "\n";
    return 0;
  }

  // Makes the calls one after another, each with a fresh request. A "limited" answer is printed
  // like a granted one and does not change the exit status; only an invalid request or an engine
  // error stops the loop.
  int Quota() {
    vestrel::flow::Engine* engine = consumer_->SDKContext()->GetEngine();
    for (int call = 1; call <= o_.count; ++call) {
      model::QuotaRequestImpl r;
      r.SetNamespace(o_.ns);
      r.SetService(o_.svc);
      r.SetLabels(o_.labels);
      r.SetAcquireAmount(o_.amount);
      if (o_.timeout) r.SetTimeout(*o_.timeout);
      // The request goes directly to the engine, so it is validated here first.
      if (auto st = model::Validate(&r); !st) return Failed(st.error());
      auto future = engine->AsyncGetQuota(r);
      if (!future) return Failed(future.error());
      // Waits for the answer, so a call has its result before the next one asks for tokens. The
      // future is released only after the line is printed.
      model::QuotaResponsePtr answer = (*future)->Get();
      out_ << command::QuotaLine(call, answer.get()) << "\n";
      (*future)->Release();
    }
    return 0;
  }

  // Held by reference, as are the two streams; the caller of RunClient keeps them alive for the
  // whole run.
  const ClientOptions& o_;
  api::ConsumerAPIImplPtr consumer_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

int RunClient(const ClientOptions& options, std::ostream& out, std::ostream& err) {
  const char* name = command::ClientCommandName(options.command);
  auto loaded = vestrel::config::LoadConfigurationFile(options.configPath);
  if (!loaded) {
    err << "vestrel-cli " << name << ": " << loaded.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<vestrel::config::ConfigurationImpl> cfg = std::move(*loaded);
  auto consumer = api::NewConsumerAPIByConfig(cfg);
  if (!consumer) {
    err << "vestrel-cli " << name << ": cannot start the registry client: " << consumer.error().Text() << "\n";
    return 1;
  }
  // The temporary Session lives to the end of this statement: Run finishes and its status is taken
  // before the destructor ends the client.
  return Session(options, std::move(*consumer), out, err).Run();
}

}  // namespace tools::vestrel_cli::client
