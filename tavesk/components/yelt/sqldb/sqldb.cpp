/*
 * Runs SQL through registered drivers over a pool of connections for each opened database. A call
 * acquires a connection, prepares and runs its statement there and releases the connection; open
 * rows and transactions keep theirs until they are closed or ended. One mutex in DB::State guards
 * the pool, its waiters and the statements cached on each connection, and it is let go before the
 * driver opens, prepares or closes anything. Handles close what they hold when they are destroyed,
 * and a transaction refers to its rows and statements weakly so that its end can close them first.
 */
#include "tavesk/components/yelt/sqldb/sqldb.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace tavesk::components::yelt::sqldb {

using cx_common::Error;
using cx_common::ErrorKind;
using cx_common::Status;

// ---- errors ---------------------------------------------------------------------------------

namespace {

// The LayerError detail is what tells these failures apart: a closed handle and a finished
// transaction share kInvalidArgument, and only the code differs in a form that callers can test.
Error LayerFailure(ErrorCode code, ErrorKind kind, std::string text) {
  return Error(kind, std::move(text)).WithDetail(std::make_shared<const LayerError>(code));
}

Error ErrDBClosed() { return LayerFailure(ErrorCode::kClosed, ErrorKind::kInvalidArgument, "sql: database is closed"); }
Error ErrStmtClosed() {
  return LayerFailure(ErrorCode::kClosed, ErrorKind::kInvalidArgument, "sql: statement is closed");
}
Error ErrRowsClosed() { return LayerFailure(ErrorCode::kClosed, ErrorKind::kInvalidArgument, "sql: Rows are closed"); }

}  // namespace

Error ErrNoRows() { return LayerFailure(ErrorCode::kNoRows, ErrorKind::kNotFound, "sql: no rows in result set"); }

Error ErrTxDone() {
  return LayerFailure(ErrorCode::kTxDone, ErrorKind::kInvalidArgument,
                      "transaction has already been committed or rolled back");
}

// An error without a LayerError detail gives nullopt, which is unequal to every code, so IsNoRows
// and IsTxDone answer false for it.
std::optional<ErrorCode> ErrorCodeOf(const Error& error) {
  if (const auto* d = error.Detail<LayerError>()) return d->code;
  return std::nullopt;
}

bool IsNoRows(const Error& error) { return ErrorCodeOf(error) == ErrorCode::kNoRows; }
bool IsTxDone(const Error& error) { return ErrorCodeOf(error) == ErrorCode::kTxDone; }

// ---- the registry and the counters of driver objects ----------------------------------------

namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets Open search with a string_view without building a string. The map's order is
  // also why Drivers lists the names sorted.
  std::map<std::string, std::shared_ptr<driver::Driver>, std::less<>> drivers;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: drivers may be looked up during exit
  return *r;
}

// Driver objects open now, over all pools. A count rises only after the driver's call succeeded
// and falls in CloseStmt, CloseRows, CloseConnRec or Tx::State::End; an object closed by another
// way would leave its count too high.
std::atomic<int64_t> gConns{0}, gStmts{0}, gRows{0}, gTxs{0};

// Each Close of a driver object by the layer, counted whatever the driver answers.
Status CloseStmt(std::unique_ptr<driver::Stmt> s) {
  // Null is no error: Rows::State passes its statement here even when the rows came from a
  // prepared handle and own none.
  if (!s) return cx_common::Ok();
  Status st = s->Close();
  gStmts.fetch_sub(1);
  return st;
}

Status CloseRows(std::unique_ptr<driver::Rows> r) {
  if (!r) return cx_common::Ok();
  Status st = r->Close();
  gRows.fetch_sub(1);
  return st;
}

}  // namespace

Status Register(std::string name, std::shared_ptr<driver::Driver> d) {
  if (!d) return cx_common::Fail(ErrorKind::kInvalidArgument, "sql: Register driver is nil");
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // A second registration is refused and the first driver stays, since pools may already be using
  // it.
  if (r.drivers.contains(name)) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "sql: Register called twice for driver " + name);
  }
  r.drivers.emplace(std::move(name), std::move(d));
  return cx_common::Ok();
}

std::vector<std::string> Drivers() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, d] : r.drivers) names.push_back(name);
  return names;
}

// Four separate loads and not one snapshot: while other threads work, the counts may belong to
// slightly different moments.
DriverObjects OpenDriverObjects() { return {gConns.load(), gStmts.load(), gRows.load(), gTxs.load()}; }

// ---- the pool -------------------------------------------------------------------------------

namespace {

// One connection of the pool and the statements of Stmt handles prepared on it.
struct ConnRec {
  std::unique_ptr<driver::Conn> conn;
  // A new record belongs to the caller that opened it, hence true from the start.
  // Stmt::State::Close reads this to decide whether it may close a statement itself or must leave
  // it to the holder.
  bool inUse = true;
  // Guarded by the pool's mutex.
  std::map<Stmt::State*, std::unique_ptr<driver::Stmt>> stmts;
  // Statements whose Stmt was closed while the connection was in use: closed by whoever
  // releases it, before anyone else gets it.
  std::vector<std::unique_ptr<driver::Stmt>> pendingClose;
};

// A caller waiting for a connection: handed one (conn), or allowed to open one (mayOpen), or
// told that the pool closed.
struct Waiter {
  ConnRec* conn = nullptr;
  bool mayOpen = false;
  bool closed = false;
  // Waits on the pool's mutex, under which the three fields above are written, so a grant made
  // just before the wait is not missed.
  std::condition_variable cv;
};

}  // namespace

struct DB::State : std::enable_shared_from_this<DB::State> {
  std::string driverName;
  std::string dataSource;
  std::shared_ptr<driver::Driver> drv;

  mutable std::mutex mu;
  int maxOpen = 0;
  int maxIdle = 2;
  // Raised before the driver's Open runs without the mutex, so that several callers opening at
  // once cannot pass maxOpen together. Until OpenNew adds the record, it is ahead of all.size().
  int numOpen = 0;  // open and being opened
  bool closed = false;
  int64_t waitCount = 0;
  int64_t maxIdleClosed = 0;
  // Owns the connections; the idle list, the waiters and the handles hold plain pointers that are
  // good until DetachLocked takes the record out.
  std::unordered_map<ConnRec*, std::unique_ptr<ConnRec>> all;
  std::deque<ConnRec*> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;

  ~State();

  cx_common::Result<ConnRec*> Acquire(const cx_common::ContextPtr& ctx);
  cx_common::Result<ConnRec*> OpenNew();
  void Release(ConnRec* c);

  // The following run under `mu`.
  // Takes `c` out of the pool; the caller closes what comes back once `mu` is let go.
  std::unique_ptr<ConnRec> DetachLocked(ConnRec* c);
  // Lets the first waiters open connections while the limit allows.
  void GrantSlotsLocked();
  // Hands the surplus to `out` because closing calls the driver, which must wait until the mutex
  // is let go.
  void TrimIdleLocked(std::vector<std::unique_ptr<ConnRec>>& out);
};

namespace {

// Closes a connection taken out of its pool, with its statements first.
void CloseConnRec(std::unique_ptr<ConnRec> c, std::map<Stmt::State*, std::unique_ptr<driver::Stmt>> stmts) {
  for (auto& [core, s] : stmts) (void)CloseStmt(std::move(s));
  for (auto& s : c->pendingClose) (void)CloseStmt(std::move(s));
  (void)c->conn->Close();
  gConns.fetch_sub(1);
}

}  // namespace

// Statement handles prepared per connection (db set) or on a transaction (tx set).
struct Stmt::State {
  std::shared_ptr<DB::State> db;
  std::string query;
  // Guarded by db->mu.
  bool closed = false;
  // The mirror of ConnRec::stmts: for a connection in the pool, it is in this set exactly when its
  // map has an entry for this statement. On, Close and DetachLocked change both sides under the
  // mutex.
  std::set<ConnRec*> conns;

  std::shared_ptr<Tx::State> tx;
  // Null once closed, which is how a transaction's statement is known to be closed; `closed` and
  // `conns` serve the pool's statements only.
  std::unique_ptr<driver::Stmt> txStmt;
  // The rows of txStmt's last query: the driver's statement runs again only once they are closed.
  std::weak_ptr<Rows::State> txRows;
  Status TxStmtFree() const;

  // The connections' maps are keyed by this object's address, so its entries must be gone before
  // it is.
  ~State() { (void)Close(); }
  Status Close();
  // The driver's statement for this handle on `c`, which the caller holds.
  cx_common::Result<driver::Stmt*> On(ConnRec* c);
};

struct Tx::State {
  std::shared_ptr<DB::State> db;
  ConnRec* conn = nullptr;
  std::unique_ptr<driver::Tx> tx;
  bool done = false;
  // Weak, because a transaction's statements hold this state strongly: strong pointers both ways
  // would keep each other alive for good.
  std::vector<std::weak_ptr<Rows::State>> rows;
  std::vector<std::weak_ptr<Stmt::State>> stmts;

  Status End(bool commit);
};

struct Rows::State {
  std::mutex mu;
  std::unique_ptr<driver::Rows> rows;
  // The one-off statement of DB::Query and Tx::Query, closed with the rows.
  std::unique_ptr<driver::Stmt> ownStmt;
  // The pool and connection to release at the close (none for a transaction's rows).
  std::shared_ptr<DB::State> db;
  ConnRec* conn = nullptr;

  std::vector<std::string> columns;
  std::vector<Value> current;
  bool hasRow = false;
  bool closed = false;
  // The error that ended the iteration. It outlives the close, so Err can still report it after
  // Next has returned false.
  std::optional<Error> err;

  ~State() { (void)Close(); }
  Status Close() {
    std::lock_guard lock(mu);
    return CloseLocked();
  }
  // The rows go before the statement that produced them, and the connection goes last, because
  // another caller may get it the moment it is released. Runs under `mu` and takes the pool's
  // mutex inside Release, so code holding the pool's mutex must not close rows.
  Status CloseLocked() {
    if (closed) return cx_common::Ok();
    closed = true;
    hasRow = false;
    Status st = CloseRows(std::move(rows));
    Status st2 = CloseStmt(std::move(ownStmt));
    if (conn != nullptr) {
      db->Release(conn);
      conn = nullptr;
      db.reset();
    }
    if (!st) return st;
    return st2;
  }
};

struct Result::State {
  std::mutex mu;
  std::unique_ptr<driver::Result> r;
};

DB::State::~State() {
  // Every handle that held a connection held this state too: what is left is idle.
  std::vector<std::pair<std::unique_ptr<ConnRec>, std::map<Stmt::State*, std::unique_ptr<driver::Stmt>>>> left;
  // `p` is the plain pointer used as key and stays good here: moving `c` hands on the ownership
  // but leaves the record where it is.
  for (auto& [p, c] : all) left.emplace_back(std::move(c), std::move(p->stmts));
  all.clear();
  for (auto& [c, stmts] : left) CloseConnRec(std::move(c), std::move(stmts));
}

std::unique_ptr<ConnRec> DB::State::DetachLocked(ConnRec* c) {
  auto it = all.find(c);
  std::unique_ptr<ConnRec> owned = std::move(it->second);
  all.erase(it);
  // Each statement forgets the connection, or a later Stmt::State::Close would follow a pointer to
  // a freed record. The entries in c->stmts stay for the caller to close.
  for (auto& [core, s] : c->stmts) core->conns.erase(c);
  --numOpen;
  return owned;
}

void DB::State::GrantSlotsLocked() {
  // The slot is counted here on the waiter's behalf. With maxOpen 3, numOpen 1 and four waiters,
  // the first two are let go and the others stay queued.
  while (!waiters.empty() && (maxOpen <= 0 || numOpen < maxOpen)) {
    std::shared_ptr<Waiter> w = waiters.front();
    waiters.pop_front();
    w->mayOpen = true;
    ++numOpen;
    w->cv.notify_all();
  }
}

void DB::State::TrimIdleLocked(std::vector<std::unique_ptr<ConnRec>>& out) {
  // Release adds at the back and Acquire takes from the back, so the front has been idle the
  // longest and goes first.
  while (static_cast<int>(idle.size()) > maxIdle) {
    ConnRec* c = idle.front();
    idle.pop_front();
    out.push_back(DetachLocked(c));
    ++maxIdleClosed;
  }
}

namespace {

void CloseAll(std::vector<std::unique_ptr<ConnRec>> conns) {
  for (auto& c : conns) {
    auto stmts = std::move(c->stmts);
    CloseConnRec(std::move(c), std::move(stmts));
  }
}

}  // namespace

cx_common::Result<ConnRec*> DB::State::Acquire(const cx_common::ContextPtr& ctx) {
  std::unique_lock lock(mu);
  if (closed) return cx_common::Fail(ErrDBClosed());
  // A context that has already ended fails even when a connection is idle. A null context never
  // ends, so such a caller waits until it is served or the pool closes.
  if (ctx && ctx->Done()) return cx_common::Fail(ctx->Err().error());
  if (!idle.empty()) {
    ConnRec* c = idle.back();
    idle.pop_back();
    c->inUse = true;
    return c;
  }
  if (maxOpen <= 0 || numOpen < maxOpen) {
    ++numOpen;
    lock.unlock();
    return OpenNew();
  }
  // Shared, because the context's callback may still hold it after this call has returned.
  auto w = std::make_shared<Waiter>();
  waiters.push_back(w);
  ++waitCount;
  lock.unlock();
  // The context's end wakes the waiter; the callback keeps what it touches alive.
  uint64_t id = 0;
  if (ctx) {
    std::weak_ptr<DB::State> weak = weak_from_this();
    // Registered with the mutex let go, since the callback takes it: run at once on this thread,
    // it would block itself. Taking the mutex also keeps the wake-up from falling between the
    // waiter's check and its sleep.
    id = ctx->AfterDone([weak, w] {
      if (auto self = weak.lock()) {
        std::lock_guard g(self->mu);
        w->cv.notify_all();
      }
    });
  }
  lock.lock();
  w->cv.wait(lock, [&] { return w->conn != nullptr || w->mayOpen || w->closed || (ctx && ctx->Done()); });
  // A grant wins over a context that ended at the same moment: the connection or slot is already
  // assigned to this caller, and returning an error would lose it to the pool.
  ConnRec* got = w->conn;
  const bool mayOpen = w->mayOpen;
  // Only a waiter whose context ended can still be queued here, the others having been removed by
  // whoever woke them. Left in, it would be handed a connection that nobody takes.
  if (got == nullptr && !mayOpen) std::erase(waiters, w);
  lock.unlock();
  if (ctx && id != 0) ctx->StopAfterDone(id);
  if (got != nullptr) return got;
  if (mayOpen) return OpenNew();
  if (w->closed) return cx_common::Fail(ErrDBClosed());
  return cx_common::Fail(ctx->Err().error());
}

// Opens a connection for a slot already counted in numOpen.
cx_common::Result<ConnRec*> DB::State::OpenNew() {
  cx_common::Result<std::unique_ptr<driver::Conn>> opened = drv->Open(dataSource);
  std::unique_lock lock(mu);
  if (!opened) {
    // The slot is given back and offered to the next waiter, who would otherwise sleep on although
    // the limit has room again.
    --numOpen;
    GrantSlotsLocked();
    return cx_common::Fail(opened.error());
  }
  gConns.fetch_add(1);
  auto rec = std::make_unique<ConnRec>();
  rec->conn = std::move(*opened);
  // The pool was closed while the driver was connecting. The new connection was in neither list
  // when DB::Close ran, so it has to be closed here.
  if (closed) {
    --numOpen;
    lock.unlock();
    CloseConnRec(std::move(rec), {});
    return cx_common::Fail(ErrDBClosed());
  }
  ConnRec* c = rec.get();
  all.emplace(c, std::move(rec));
  return c;
}

// Gives back a connection that the caller holds and must not touch afterwards. It is closed,
// handed to the first waiter, or kept idle, in that order of choice.
void DB::State::Release(ConnRec* c) {
  std::unique_lock lock(mu);
  std::vector<std::unique_ptr<driver::Stmt>> pending = std::move(c->pendingClose);
  c->pendingClose.clear();
  if (!pending.empty()) {
    // The connection is still this caller's: its closed statements go before anyone gets it.
    lock.unlock();
    for (auto& s : pending) (void)CloseStmt(std::move(s));
    lock.lock();
  }
  // This is how connections in use at DB::Close get closed, each by its last holder. A broken one
  // leaves too, and its slot may let a waiter open another.
  if (closed || !c->conn->IsValid()) {
    std::unique_ptr<ConnRec> owned = DetachLocked(c);
    GrantSlotsLocked();
    auto stmts = std::move(owned->stmts);
    lock.unlock();
    CloseConnRec(std::move(owned), std::move(stmts));
    return;
  }
  if (!waiters.empty()) {
    // The next waiter takes it as it is, still in use.
    std::shared_ptr<Waiter> w = waiters.front();
    waiters.pop_front();
    // inUse stays true and the idle list is bypassed, so a caller arriving now cannot take the
    // connection ahead of the waiter.
    w->conn = c;
    w->cv.notify_all();
    return;
  }
  // With maxIdle 2 and two idle already, a third falls through: it is detached, counted in
  // maxIdleClosed and closed after the unlock.
  if (static_cast<int>(idle.size()) < maxIdle) {
    c->inUse = false;
    idle.push_back(c);
    return;
  }
  std::unique_ptr<ConnRec> owned = DetachLocked(c);
  ++maxIdleClosed;
  GrantSlotsLocked();
  auto stmts = std::move(owned->stmts);
  lock.unlock();
  CloseConnRec(std::move(owned), std::move(stmts));
}

namespace {

// What a handle's move assignment and destructor do: close what it holds, then hold `next`.
template <typename S>
void CloseAndTake(std::shared_ptr<S>& mine, std::shared_ptr<S> next) {
  // The caller's move into `next` has already emptied `mine` when a handle is assigned to itself,
  // so nothing is closed then and the state returns to its place.
  if (mine && mine != next) (void)mine->Close();
  mine = std::move(next);
}

}  // namespace

// ---- Stmt -----------------------------------------------------------------------------------

Status Stmt::State::Close() {
  if (tx) {
    if (!txStmt) return cx_common::Ok();
    return CloseStmt(std::move(txStmt));
  }
  if (!db) return cx_common::Ok();
  std::vector<ConnRec*> idleConns;
  {
    std::lock_guard lock(db->mu);
    if (closed) return cx_common::Ok();
    closed = true;
    // Every connection that has this statement cached gives it up. In one that is in use, the
    // driver's statement may be running, so it only moves to pendingClose, where it lives until
    // the holder's Release.
    for (ConnRec* c : conns) {
      auto node = c->stmts.extract(this);
      if (node.empty()) continue;
      c->pendingClose.push_back(std::move(node.mapped()));
      if (!c->inUse) {
        // Taken out of the idle list so that nobody uses it while its statement closes.
        std::erase(db->idle, c);
        c->inUse = true;
        idleConns.push_back(c);
      }
    }
    conns.clear();
  }
  // Release closes the pending statement and returns the connection to the pool; it takes the
  // mutex itself, hence the call after the block.
  for (ConnRec* c : idleConns) db->Release(c);
  return cx_common::Ok();
}

cx_common::Result<driver::Stmt*> Stmt::State::On(ConnRec* c) {
  {
    std::lock_guard lock(db->mu);
    if (closed) return cx_common::Fail(ErrStmtClosed());
    auto it = c->stmts.find(this);
    // The pointer stays good while the caller holds `c`: a Close from another thread moves the
    // statement to pendingClose but does not destroy it.
    if (it != c->stmts.end()) return it->second.get();
  }
  // Prepared without the mutex, so that a slow server does not stop the whole pool. The first use
  // on each connection comes here, later ones find the cached statement.
  cx_common::Result<std::unique_ptr<driver::Stmt>> prepared = c->conn->Prepare(query);
  if (!prepared) return cx_common::Fail(prepared.error());
  gStmts.fetch_add(1);
  std::unique_lock lock(db->mu);
  // Checked again because Close may have run during the Prepare. It could not see this statement,
  // and caching it now would leave an entry that no later Close removes.
  if (closed) {
    lock.unlock();
    (void)CloseStmt(std::move(*prepared));
    return cx_common::Fail(ErrStmtClosed());
  }
  driver::Stmt* s = prepared->get();
  c->stmts.emplace(this, std::move(*prepared));
  conns.insert(c);
  return s;
}

Status Stmt::State::TxStmtFree() const {
  // Rows already destroyed have closed themselves, so an expired pointer means that the statement
  // is free.
  if (auto r = txRows.lock()) {
    std::lock_guard lock(r->mu);
    if (!r->closed) {
      return cx_common::Fail(ErrorKind::kInvalidArgument, "sql: the rows of the statement's last query are still open");
    }
  }
  return cx_common::Ok();
}

Stmt::Stmt(std::shared_ptr<State> state) : state_(std::move(state)) {}
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  CloseAndTake(state_, std::move(other.state_));
  return *this;
}
// The template argument is spelled out because S cannot be deduced from nullptr.
Stmt::~Stmt() { CloseAndTake<State>(state_, nullptr); }

const std::string& Stmt::Text() const {
  static const std::string empty;
  return state_ ? state_->query : empty;
}

Status Stmt::Close() {
  if (!state_) return cx_common::Ok();
  return state_->Close();
}

namespace {

std::shared_ptr<Rows::State> MakeRows(std::unique_ptr<driver::Rows> r, std::unique_ptr<driver::Stmt> ownStmt,
                                      std::shared_ptr<DB::State> db, ConnRec* conn) {
  auto st = std::make_shared<Rows::State>();
  // Read before `r` is moved into the state. The size of `current` is also the number of
  // destinations that Scan demands.
  st->columns = r->Columns();
  st->current.resize(st->columns.size());
  st->rows = std::move(r);
  st->ownStmt = std::move(ownStmt);
  st->db = std::move(db);
  st->conn = conn;
  return st;
}

Result MakeResult(std::unique_ptr<driver::Result> r) {
  auto st = std::make_shared<Result::State>();
  st->r = std::move(r);
  return Result(std::move(st));
}

// Runs a driver statement's query; counts the rows it hands out.
cx_common::Result<std::unique_ptr<driver::Rows>> RunQuery(driver::Stmt& s, const Args& args) {
  auto r = s.Query(args);
  // Only a success is counted, matching the one CloseRows that those rows will get.
  if (r) gRows.fetch_add(1);
  return r;
}

}  // namespace

// Without a context, the wait for a connection has no end but a free connection or the pool's
// close.
cx_common::Result<Result> Stmt::Exec(const Args& args) { return Exec(nullptr, args); }
cx_common::Result<Rows> Stmt::Query(const Args& args) { return Query(nullptr, args); }
Row Stmt::QueryRow(const Args& args) { return QueryRow(nullptr, args); }

cx_common::Result<Result> Stmt::Exec(const cx_common::ContextPtr& ctx, const Args& args) {
  if (!state_) return cx_common::Fail(ErrStmtClosed());
  State& s = *state_;
  if (s.tx) {
    // The transaction's end also closes its statements, so this check comes first: the caller
    // learns that the transaction is over and not just that the statement is closed.
    if (s.tx->done) return cx_common::Fail(ErrTxDone());
    if (!s.txStmt) return cx_common::Fail(ErrStmtClosed());
    if (auto free = s.TxStmtFree(); !free) return cx_common::Fail(free.error());
    auto r = s.txStmt->Exec(args);
    if (!r) return cx_common::Fail(r.error());
    return MakeResult(std::move(*r));
  }
  auto conn = s.db->Acquire(ctx);
  if (!conn) return cx_common::Fail(conn.error());
  auto ds = s.On(*conn);
  if (!ds) {
    s.db->Release(*conn);
    return cx_common::Fail(ds.error());
  }
  auto r = (*ds)->Exec(args);
  // Released before the outcome is looked at, so that success and failure alike give the
  // connection back. The driver's result is read later, through Result, and must not need the
  // connection any more.
  s.db->Release(*conn);
  if (!r) return cx_common::Fail(r.error());
  return MakeResult(std::move(*r));
}

cx_common::Result<Rows> Stmt::Query(const cx_common::ContextPtr& ctx, const Args& args) {
  if (!state_) return cx_common::Fail(ErrStmtClosed());
  State& s = *state_;
  if (s.tx) {
    if (s.tx->done) return cx_common::Fail(ErrTxDone());
    if (!s.txStmt) return cx_common::Fail(ErrStmtClosed());
    if (auto free = s.TxStmtFree(); !free) return cx_common::Fail(free.error());
    auto r = RunQuery(*s.txStmt, args);
    if (!r) return cx_common::Fail(r.error());
    auto rows = MakeRows(std::move(*r), nullptr, nullptr, nullptr);
    // Remembered so that the next run of this statement is refused while these rows are open; the
    // list in the transaction lets End close them.
    s.txRows = rows;
    // Drops the entries of rows already gone, or a long transaction with many queries would let
    // the list grow without end.
    std::erase_if(s.tx->rows, [](const auto& w) { return w.expired(); });
    s.tx->rows.push_back(rows);
    return Rows(std::move(rows));
  }
  auto conn = s.db->Acquire(ctx);
  if (!conn) return cx_common::Fail(conn.error());
  auto ds = s.On(*conn);
  if (!ds) {
    s.db->Release(*conn);
    return cx_common::Fail(ds.error());
  }
  auto r = RunQuery(**ds, args);
  if (!r) {
    s.db->Release(*conn);
    return cx_common::Fail(r.error());
  }
  // The rows take over the connection and release it when they close. With maxOpen 1, another call
  // on the pool waits until then. No statement is passed, since it stays cached on the connection.
  return Rows(MakeRows(std::move(*r), nullptr, s.db, *conn));
}

Row Stmt::QueryRow(const cx_common::ContextPtr& ctx, const Args& args) {
  auto rows = Query(ctx, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

// ---- Result ---------------------------------------------------------------------------------

cx_common::Result<int64_t> Result::LastInsertId() const {
  std::lock_guard lock(state_->mu);
  return state_->r->LastInsertId();
}

cx_common::Result<int64_t> Result::RowsAffected() const {
  std::lock_guard lock(state_->mu);
  return state_->r->RowsAffected();
}

// ---- Rows and Row ---------------------------------------------------------------------------

Rows::Rows(std::shared_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  CloseAndTake(state_, std::move(other.state_));
  return *this;
}
Rows::~Rows() { CloseAndTake<State>(state_, nullptr); }

cx_common::Result<std::vector<std::string>> Rows::Columns() const {
  if (!state_) return cx_common::Fail(ErrRowsClosed());
  std::lock_guard lock(state_->mu);
  if (state_->closed) return cx_common::Fail(ErrRowsClosed());
  return state_->columns;
}

bool Rows::Next() {
  if (!state_) return false;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return false;
  // Each step overwrites `current` in place; Scan copies from it, so values scanned earlier are
  // not affected.
  auto more = s.rows->Next(s.current);
  if (!more) {
    s.err = more.error();
    (void)s.CloseLocked();
    return false;
  }
  // The end of the rows closes them at once, which frees the connection even if the caller never
  // calls Close.
  if (!*more) {
    (void)s.CloseLocked();
    return false;
  }
  s.hasRow = true;
  return true;
}

Status Rows::Err() const {
  if (!state_) return cx_common::Ok();
  std::lock_guard lock(state_->mu);
  if (state_->err) return cx_common::Fail(*state_->err);
  return cx_common::Ok();
}

Status Rows::Scan(std::vector<Value>& dest) const {
  if (!state_) return cx_common::Fail(ErrRowsClosed());
  std::lock_guard lock(state_->mu);
  if (state_->closed) return cx_common::Fail(ErrRowsClosed());
  // Set by the first successful Next and cleared at the close, so it guards against reading the
  // empty values that `current` starts with.
  if (!state_->hasRow) return cx_common::Fail(ErrorKind::kInvalidArgument, "sql: Scan called without calling Next");
  dest = state_->current;
  return cx_common::Ok();
}

Status Rows::Scan(std::initializer_list<Value*> dest) const {
  if (!state_) return cx_common::Fail(ErrRowsClosed());
  std::lock_guard lock(state_->mu);
  if (state_->closed) return cx_common::Fail(ErrRowsClosed());
  if (!state_->hasRow) return cx_common::Fail(ErrorKind::kInvalidArgument, "sql: Scan called without calling Next");
  if (dest.size() != state_->current.size()) {
    return cx_common::Fail(ErrorKind::kInvalidArgument, "sql: expected " + std::to_string(state_->current.size()) +
                                                            " destination arguments in Scan, not " +
                                                            std::to_string(dest.size()));
  }
  size_t i = 0;
  for (Value* d : dest) {
    // A null destination skips its column but still counts: three columns need three entries, for
    // example {&a, nullptr, &c}.
    if (d != nullptr) *d = state_->current[i];
    ++i;
  }
  return cx_common::Ok();
}

Status Rows::Close() {
  if (!state_) return cx_common::Ok();
  return state_->Close();
}

namespace {

template <typename Dest>
Status ScanFirst(std::optional<Error>& error, std::unique_ptr<Rows>& rows, Dest&& dest) {
  if (error) return cx_common::Fail(*error);
  if (!rows) return cx_common::Fail(ErrNoRows());
  // Taken out of the Row, so the rows close on every path from here, and a second Scan finds none
  // and answers ErrNoRows.
  std::unique_ptr<Rows> r = std::move(rows);
  if (!r->Next()) {
    // Next is false both at the end and on a failure; Err is asked first so that a broken query is
    // not reported as an empty one.
    if (auto st = r->Err(); !st) return st;
    return cx_common::Fail(ErrNoRows());
  }
  Status st = r->Scan(std::forward<Dest>(dest));
  // Closed after the first row, whether more follow or not. The scan's own error is returned
  // before one from the close.
  Status closed = r->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

Status Row::Scan(std::vector<Value>& dest) { return ScanFirst(error_, rows_, dest); }
Status Row::Scan(std::initializer_list<Value*> dest) { return ScanFirst(error_, rows_, dest); }

Status Row::Err() const {
  if (error_) return cx_common::Fail(*error_);
  return cx_common::Ok();
}

// ---- Tx -------------------------------------------------------------------------------------

Status Tx::State::End(bool commit) {
  if (done) return cx_common::Fail(ErrTxDone());
  // Set before any work, so a commit that fails still ends the transaction: a second Commit or
  // Rollback gets ErrTxDone, and the destructor does nothing more.
  done = true;
  // Rows and statements use the transaction's connection, so they are closed before the driver
  // commits or rolls back and long before another caller can get it.
  for (auto& w : rows) {
    if (auto r = w.lock()) (void)r->Close();
  }
  rows.clear();
  for (auto& w : stmts) {
    if (auto s = w.lock()) (void)s->Close();
  }
  stmts.clear();
  Status st = commit ? tx->Commit() : tx->Rollback();
  // The driver's transaction is destroyed while its connection is still held, and the connection
  // is released whatever the commit answered; Release drops it if it is no longer valid.
  tx.reset();
  gTxs.fetch_sub(1);
  db->Release(conn);
  conn = nullptr;
  return st;
}

Tx::Tx(std::shared_ptr<State> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  // Assigning over an open transaction rolls it back, as destroying it does; without this test,
  // assigning a handle to itself would end its own transaction.
  if (this != &other) {
    if (state_ && !state_->done) (void)state_->End(false);
    state_ = std::move(other.state_);
  }
  return *this;
}
Tx::~Tx() {
  if (state_ && !state_->done) (void)state_->End(false);
}

namespace {

cx_common::Result<std::unique_ptr<driver::Stmt>> PrepareOn(ConnRec* c, std::string_view query) {
  auto s = c->conn->Prepare(query);
  if (s) gStmts.fetch_add(1);
  return s;
}

}  // namespace

cx_common::Result<Result> Tx::Exec(std::string_view query, const Args& args) {
  if (!state_ || state_->done) return cx_common::Fail(ErrTxDone());
  auto s = PrepareOn(state_->conn, query);
  if (!s) return cx_common::Fail(s.error());
  // The one-off statement is closed before the outcome is examined, so it does not leak when the
  // run fails. The connection stays with the transaction.
  auto r = (*s)->Exec(args);
  (void)CloseStmt(std::move(*s));
  if (!r) return cx_common::Fail(r.error());
  return MakeResult(std::move(*r));
}

cx_common::Result<Rows> Tx::Query(std::string_view query, const Args& args) {
  if (!state_ || state_->done) return cx_common::Fail(ErrTxDone());
  auto s = PrepareOn(state_->conn, query);
  if (!s) return cx_common::Fail(s.error());
  auto r = RunQuery(**s, args);
  if (!r) {
    (void)CloseStmt(std::move(*s));
    return cx_common::Fail(r.error());
  }
  // The rows own the one-off statement but get no pool or connection, since only the transaction's
  // end may release that.
  auto rows = MakeRows(std::move(*r), std::move(*s), nullptr, nullptr);
  std::erase_if(state_->rows, [](const auto& w) { return w.expired(); });
  state_->rows.push_back(rows);
  return Rows(std::move(rows));
}

Row Tx::QueryRow(std::string_view query, const Args& args) {
  auto rows = Query(query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

cx_common::Result<Stmt> Tx::Prepare(std::string_view query) {
  if (!state_ || state_->done) return cx_common::Fail(ErrTxDone());
  auto s = PrepareOn(state_->conn, query);
  if (!s) return cx_common::Fail(s.error());
  auto st = std::make_shared<Stmt::State>();
  st->query = std::string(query);
  // Keeps the transaction's state readable after the Tx handle is gone, so that a late call finds
  // `done` set. It does not keep the transaction itself open.
  st->tx = state_;
  st->txStmt = std::move(*s);
  std::erase_if(state_->stmts, [](const auto& w) { return w.expired(); });
  state_->stmts.push_back(st);
  return Stmt(std::move(st));
}

Status Tx::Commit() {
  if (!state_) return cx_common::Fail(ErrTxDone());
  return state_->End(true);
}

Status Tx::Rollback() {
  if (!state_) return cx_common::Fail(ErrTxDone());
  return state_->End(false);
}

// ---- DB -------------------------------------------------------------------------------------

cx_common::Result<DB> Open(std::string_view driverName, std::string_view dataSource) {
  std::shared_ptr<driver::Driver> d;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.drivers.find(driverName);
    // The shared pointer is copied under the registry's mutex, which is not needed beyond the
    // lookup.
    if (it != r.drivers.end()) d = it->second;
  }
  if (!d) {
    return cx_common::Fail(
        LayerFailure(ErrorCode::kNoDriver, ErrorKind::kNotFound, "sql: unknown driver \"" + std::string(driverName) + "\""));
  }
  auto st = std::make_shared<DB::State>();
  st->driverName = std::string(driverName);
  st->dataSource = std::string(dataSource);
  st->drv = std::move(d);
  // Nothing has been connected yet: a wrong address or password shows only at the first call that
  // acquires a connection.
  return DB(std::move(st));
}

void DB::SetMaxOpenConns(int n) {
  std::vector<std::unique_ptr<ConnRec>> closing;
  {
    std::lock_guard lock(state_->mu);
    state_->maxOpen = n <= 0 ? 0 : n;
    // Idle connections never exceed the open limit. maxIdle is lowered for good: from 2, a limit
    // of 1 makes it 1, and raising the limit to 5 later leaves it there until SetMaxIdleConns.
    if (state_->maxOpen > 0 && state_->maxIdle > state_->maxOpen) {
      state_->maxIdle = state_->maxOpen;
      state_->TrimIdleLocked(closing);
    }
    // A higher or lifted limit may have room for callers already waiting, and nothing else would
    // wake them before the next release.
    state_->GrantSlotsLocked();
  }
  CloseAll(std::move(closing));
}

void DB::SetMaxIdleConns(int n) {
  std::vector<std::unique_ptr<ConnRec>> closing;
  {
    std::lock_guard lock(state_->mu);
    state_->maxIdle = std::max(n, 0);
    // With maxOpen 3, asking for 5 gives 3; a negative number has become 0 above, which keeps no
    // connection idle.
    if (state_->maxOpen > 0 && state_->maxIdle > state_->maxOpen) state_->maxIdle = state_->maxOpen;
    state_->TrimIdleLocked(closing);
    state_->GrantSlotsLocked();
  }
  CloseAll(std::move(closing));
}

cx_common::Result<Result> DB::Exec(std::string_view query, const Args& args) { return Exec(nullptr, query, args); }
cx_common::Result<Rows> DB::Query(std::string_view query, const Args& args) { return Query(nullptr, query, args); }
Row DB::QueryRow(std::string_view query, const Args& args) { return QueryRow(nullptr, query, args); }
cx_common::Result<Stmt> DB::Prepare(std::string_view query) { return Prepare(nullptr, query); }
cx_common::Result<Tx> DB::Begin() { return Begin(nullptr); }
Status DB::Ping() { return Ping(nullptr); }

cx_common::Result<Result> DB::Exec(const cx_common::ContextPtr& ctx, std::string_view query, const Args& args) {
  auto conn = state_->Acquire(ctx);
  if (!conn) return cx_common::Fail(conn.error());
  auto s = PrepareOn(*conn, query);
  if (!s) {
    state_->Release(*conn);
    return cx_common::Fail(s.error());
  }
  auto r = (*s)->Exec(args);
  (void)CloseStmt(std::move(*s));
  // After the statement's close, because from here on the connection may be another caller's.
  state_->Release(*conn);
  if (!r) return cx_common::Fail(r.error());
  return MakeResult(std::move(*r));
}

cx_common::Result<Rows> DB::Query(const cx_common::ContextPtr& ctx, std::string_view query, const Args& args) {
  auto conn = state_->Acquire(ctx);
  if (!conn) return cx_common::Fail(conn.error());
  auto s = PrepareOn(*conn, query);
  if (!s) {
    state_->Release(*conn);
    return cx_common::Fail(s.error());
  }
  auto r = RunQuery(**s, args);
  if (!r) {
    (void)CloseStmt(std::move(*s));
    state_->Release(*conn);
    return cx_common::Fail(r.error());
  }
  // The rows now own both the one-off statement and the connection, and give them up in that order
  // when they close.
  return Rows(MakeRows(std::move(*r), std::move(*s), state_, *conn));
}

Row DB::QueryRow(const cx_common::ContextPtr& ctx, std::string_view query, const Args& args) {
  auto rows = Query(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

cx_common::Result<Stmt> DB::Prepare(const cx_common::ContextPtr& ctx, std::string_view query) {
  auto st = std::make_shared<Stmt::State>();
  st->db = state_;
  st->query = std::string(query);
  // Prepared on one connection now, so that a statement the database refuses fails here.
  auto conn = state_->Acquire(ctx);
  if (!conn) return cx_common::Fail(conn.error());
  auto ds = st->On(*conn);
  // The prepared statement stays cached on the released connection. Other connections prepare the
  // text when the handle first runs on them.
  state_->Release(*conn);
  if (!ds) return cx_common::Fail(ds.error());
  return Stmt(std::move(st));
}

cx_common::Result<Tx> DB::Begin(const cx_common::ContextPtr& ctx) {
  auto conn = state_->Acquire(ctx);
  if (!conn) return cx_common::Fail(conn.error());
  auto t = (*conn)->conn->Begin();
  if (!t) {
    state_->Release(*conn);
    return cx_common::Fail(t.error());
  }
  gTxs.fetch_add(1);
  auto st = std::make_shared<Tx::State>();
  st->db = state_;
  // Held until Tx::State::End, so every statement of the transaction runs on the one connection
  // that began it.
  st->conn = *conn;
  st->tx = std::move(*t);
  return Tx(std::move(st));
}

Status DB::Ping(const cx_common::ContextPtr& ctx) {
  // Getting a connection is the whole test. When none is idle this opens one, which brings out an
  // unreachable server or a refused login.
  auto conn = state_->Acquire(ctx);
  if (!conn) return cx_common::Fail(conn.error());
  state_->Release(*conn);
  return cx_common::Ok();
}

DBStats DB::Stats() const {
  std::lock_guard lock(state_->mu);
  DBStats s;
  s.maxOpenConnections = state_->maxOpen;
  // Taken from `all` and not from numOpen, so connections still being opened are left out. With
  // three in the pool and one idle, two are in use.
  s.openConnections = static_cast<int>(state_->all.size());
  s.idle = static_cast<int>(state_->idle.size());
  s.inUse = s.openConnections - s.idle;
  s.waitCount = state_->waitCount;
  s.maxIdleClosed = state_->maxIdleClosed;
  return s;
}

const std::string& DB::DriverName() const { return state_->driverName; }

Status DB::Close() {
  std::vector<std::unique_ptr<ConnRec>> closing;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return cx_common::Ok();
    // From now on Acquire fails and Release closes instead of keeping, so connections still in use
    // go when their rows, transactions or calls finish.
    state_->closed = true;
    for (ConnRec* c : state_->idle) closing.push_back(state_->DetachLocked(c));
    state_->idle.clear();
    for (auto& w : state_->waiters) {
      w->closed = true;
      w->cv.notify_all();
    }
    state_->waiters.clear();
  }
  CloseAll(std::move(closing));
  return cx_common::Ok();
}

}  // namespace tavesk::components::yelt::sqldb
