/*
 * Runs one fixed list of ORM steps on SQLite, PostgreSQL and MariaDB and checks that they behave
 * alike. RunE2e reads the flags and the peers file, then runs a Scenario for each reachable entry
 * of the server table on databases made for this run. Each step gives canonical text and the first
 * check that failed; the text most servers agree on becomes the reference the others are held
 * against. The steps of a Scenario share one Ormer and the records they wrote, so they depend on
 * their order. The run's databases go away when RunE2e returns, unless -keep is given.
 */
#include "tools/yelt-cli/command/e2e.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "framework/cx_boot/flags.h"
#include "framework/cx_common/error.h"
#include "tavesk/components/yelt/commands.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/insert_set.h"
#include "tavesk/components/yelt/orm.h"
#include "tavesk/components/yelt/ormer.h"
#include "tavesk/components/yelt/query_m2m.h"
#include "tavesk/components/yelt/query_set.h"
#include "tavesk/components/yelt/raw_set.h"
#include "tavesk/components/yelt/sqldb/mysql/mysql.h"
#include "tavesk/components/yelt/sqldb/postgres/postgres.h"
#include "tavesk/components/yelt/sqldb/sqldb.h"
#include "tavesk/components/yelt/sqldb/sqlite/sqlite.h"
#include "tavesk/components/yelt/utils.h"
#include "tools/yelt-cli/command/demo_models.h"

namespace tools::yelt_cli::demo {

// A line of the raw read: an author, its rating and how many books it has. Not a model.
struct AuthorLine {
  std::string Name;
  int64_t Rating = 0;
  int64_t BookCount = 0;
};
// BookCount is filled from the result column "books", so the name given here and the alias in the
// statement of rawRows must stay the same.
YELT_RECORD(AuthorLine, YELT_FIELD(Name), YELT_FIELD(Rating), YELT_FIELD(BookCount, "column(books)"))

}  // namespace tools::yelt_cli::demo

namespace tools::yelt_cli::command {
namespace {

namespace yelt = tavesk::components::yelt;
namespace sqldb = tavesk::components::yelt::sqldb;
using demo::Author;
using demo::Book;
using demo::Tag;

// ---- the servers ----------------------------------------------------------------------------

// A server of the peers file.
struct Peer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// Splits each line at its first '=', so a value may hold more of them: "mariadb.password=a=b"
// gives the value "a=b". Nothing is trimmed, lines without '=' are skipped, and a repeated key
// keeps its last value.
cx_common::Result<std::map<std::string, std::string>> readPeersFile(const std::string& file) {
  std::ifstream in(file);
  if (!in) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "cannot read the peers file " + file);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Looks up keys of the form "postgres.host". A key that is absent reads as an empty text, which is
// why the checks below need not tell the two apart.
cx_common::Result<Peer> findPeer(const std::map<std::string, std::string>& kv, const std::string& name) {
  auto get = [&](const std::string& key) {
    auto it = kv.find(name + "." + key);
    return it == kv.end() ? std::string() : it->second;
  };
  // Looked at first, so that the recorded reason is reported rather than the missing host or port.
  if (const std::string why = get("unavailable"); !why.empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "server " + name + " did not start: " + why);
  }
  Peer p;
  p.host = get("host");
  const std::string port = get("port");
  // The result of from_chars is not looked at: text that does not start with a number leaves
  // p.port at 0, and the check below refuses it.
  std::from_chars(port.data(), port.data() + port.size(), p.port);
  p.user = get("user");
  p.password = get("password");
  // An empty password is let through; host, port and user are required.
  if (p.host.empty() || p.port <= 0 || p.user.empty()) {
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "server " + name + " is not in the peers file");
  }
  return p;
}

// Quotes a value for PostgreSQL's "key=value" connection text: a quote or backslash gets a
// backslash before it, so a'b becomes 'a\'b'. The outer quotes let a value be empty or hold spaces
// without running into the next key.
std::string quoteKeyword(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A database of a run: a file of SQLite, or one made on a server (and dropped unless kept).
class RunDatabase {
 public:
  // Must stay virtual: RunE2e holds the databases by this base type, and dropping one on a server
  // happens in the derived destructor.
  virtual ~RunDatabase() = default;
  virtual const std::string& Source() const = 0;
  virtual std::string Describe() const = 0;
};

// Only names the file and never deletes it; RunE2e removes the whole directory.
class SqliteFile final : public RunDatabase {
 public:
  explicit SqliteFile(std::string path) : path_(std::move(path)) {}
  const std::string& Source() const override { return path_; }
  std::string Describe() const override { return "file " + path_; }

 private:
  std::string path_;
};

class ServerDatabase final : public RunDatabase {
 public:
  // Makes the database `name` on `peer` ("postgres" or "mariadb").
  static cx_common::Result<std::unique_ptr<ServerDatabase>> Make(const std::string& server, const Peer& peer,
                                                                 std::string name, bool keep) {
    std::unique_ptr<ServerDatabase> d(new ServerDatabase(server, peer, std::move(name), keep));
    if (auto st = d->admin("CREATE DATABASE " + d->name_); !st) return cx_common::Fail(st.error());
    // Set only after CREATE DATABASE succeeded. When it fails, for instance because the name is
    // taken, `d` is destroyed with made_ still false and so drops nothing it did not make.
    d->made_ = true;
    return d;
  }
  ~ServerDatabase() override {
    // A failed drop is ignored, as a destructor has nobody to report it to. PostgreSQL refuses to
    // drop a database that still has sessions, and connections of the ORM may be open at this
    // point; FORCE ends them.
    if (!made_ || keep_) return;
    (void)admin(server_ == "postgres" ? "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"
                                      : "DROP DATABASE IF EXISTS " + name_);
  }
  const std::string& Source() const override { return source_; }
  std::string Describe() const override { return "database " + name_ + " on " + server_; }

 private:
  ServerDatabase(std::string server, Peer peer, std::string name, bool keep)
      : server_(std::move(server)), peer_(std::move(peer)), name_(std::move(name)), keep_(keep),
        source_(sourceOf(name_)) {}

  // Gives the connection text in the form the server's driver reads. For MariaDB, user "u",
  // password "p", host "h", port 3306 and database "d" give
  // "u:p@tcp(h:3306)/d?timeout=10s&charset=utf8&loc=UTC". With an empty database the part after
  // the slash is empty, and no database is selected.
  std::string sourceOf(const std::string& database) const {
    if (server_ == "postgres") {
      return "host=" + quoteKeyword(peer_.host) + " port=" + std::to_string(peer_.port) + " user=" +
             quoteKeyword(peer_.user) + " password=" + quoteKeyword(peer_.password) + " dbname=" +
             quoteKeyword(database);
    }
    return peer_.user + ":" + peer_.password + "@tcp(" + peer_.host + ":" + std::to_string(peer_.port) + ")/" +
           database + "?timeout=10s&charset=utf8&loc=UTC";
  }
  // Runs `sql` outside any database of the run.
  cx_common::Status admin(const std::string& sql) const {
    // The run's own database cannot be used here, since it does not exist yet or is about to be
    // dropped. A PostgreSQL session always belongs to some database, so the standard "postgres"
    // one is used; MariaDB needs none.
    auto db = server_ == "postgres" ? sqldb::Open(sqldb::postgres::kDriverName, sourceOf("postgres"))
                                    : sqldb::Open(sqldb::mysql::kDriverName, sourceOf(""));
    if (!db) return cx_common::Fail(db.error());
    auto r = db->Exec(sql);
    (void)db->Close();
    // Looked at after Close, so the connection is closed on failure too. The statement is put into
    // the error to show which one failed.
    if (!r) return cx_common::Fail(cx_common::Error::Wrap(sql, r.error()));
    return cx_common::Ok();
  }

  std::string server_;
  Peer peer_;
  std::string name_;
  bool keep_;
  bool made_ = false;
  // Must stay declared after server_, peer_ and name_: members are initialised in the order of
  // declaration, and sourceOf reads all three to build this one.
  std::string source_;
};

// ---- rendering --------------------------------------------------------------------------------

// A value as canonical text: integers in decimal whatever their signedness, numbers through
// ToStr, times as UTC text, NULL as "NULL".
std::string canonical(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kNull: return "NULL";
    case sqldb::Kind::kBool: return yelt::ToStr(v.AsBool());
    case sqldb::Kind::kInt64: return yelt::ToStr(v.AsInt64());
    case sqldb::Kind::kUint64: return yelt::ToStr(v.AsUint64());
    case sqldb::Kind::kDouble: return yelt::ToStr(v.AsDouble());
    case sqldb::Kind::kText: return v.AsText();
    // Bytes are given as they are, so a driver that hands out a text column as bytes renders the
    // same as one that hands out text.
    case sqldb::Kind::kBytes: return std::string(v.AsBytes().data.begin(), v.AsBytes().data.end());
    case sqldb::Kind::kTime: {
      sqldb::Time t = v.AsTime();
      t.zone = sqldb::TimeZone::UTC();
      return sqldb::FormatDateTime(t);
    }
  }
  return v.DebugString();
}

// Keeps the first ten characters of the UTC text, the date alone: "2020-01-03". A time of day
// never reaches the comparison.
std::string dateText(const yelt::Date& d) {
  sqldb::Time t = d;
  t.zone = sqldb::TimeZone::UTC();
  return sqldb::FormatDateTime(t).substr(0, 10);
}

// The token is shown only as "set" or "NULL", because step texts are printed when servers differ.
std::string authorText(const Author& a) {
  return "author " + yelt::ToStr(a.Id) + " name=" + a.Name + " bio=" + (a.Bio ? *a.Bio : "NULL") +
         " rating=" + yelt::ToStr(static_cast<int64_t>(a.Rating)) + " token=" + (a.ApiToken ? "set" : "NULL");
}

// Of the author only the key is used, so a book renders the same whether or not the rest of its
// author was loaded.
std::string bookText(const Book& b) {
  return "book " + yelt::ToStr(b.Id) + " title=" + b.Title +
         " author=" + (b.Author ? yelt::ToStr(b.Author->Id) : "NULL") +
         " published=" + dateText(b.Published) + " ver=" + yelt::ToStr(static_cast<int64_t>(b.Ver));
}

// ---- the scenario -----------------------------------------------------------------------------

// What one step gave on one server.
struct StepOutcome {
  std::string text;      // the canonical rendering
  std::string problem;   // a failed check of the step's own expectation; empty when none
  // kCompared texts vote for the reference and are held against it. kOwn marks a result that
  // belongs to one server, kSkipped one that is left out; neither votes, but a problem still makes
  // the step fail.
  enum class Mode { kCompared, kOwn, kSkipped } mode = Mode::kCompared;
};

// A step's text and checks; a failed check records its first problem.
class StepWriter {
 public:
  void Line(const std::string& s) { text_ += s + "\n"; }
  // Records `what` as the problem when `ok` is false; answers `ok`.
  bool Expect(bool ok, const std::string& what) {
    // A step may go on after a failed check, and what fails later is often only a consequence, so
    // the first message is kept. The answer lets a step stop where going on makes no sense.
    if (!ok && problem_.empty()) problem_ = what;
    return ok;
  }
  template <typename T>
  bool Ok(const cx_common::Result<T>& r, const std::string& what) {
    // The message is put together before Expect is called, on success as well, so error() is asked
    // for only when `r` failed.
    return Expect(static_cast<bool>(r), what + ": " + (r ? std::string() : r.error().Text()));
  }
  bool Ok(const cx_common::Status& st, const std::string& what) {
    return Expect(static_cast<bool>(st), what + ": " + (st ? std::string() : st.error().Text()));
  }
  // T is deduced from both the result and `want`, so callers write int64_t{3}: a plain 3 is an int
  // and would not compile against a count of int64_t. A failed result is reported once and its
  // value is not touched.
  template <typename T>
  bool Is(const cx_common::Result<T>& r, const T& want, const std::string& what) {
    if (!Ok(r, what)) return false;
    return Expect(*r == want, what + ": " + yelt::ToStr(*r) + ", expected " + yelt::ToStr(want));
  }
  StepOutcome Done(StepOutcome::Mode mode = StepOutcome::Mode::kCompared) {
    // Moves the text and the problem out, so it must be the last call on a writer.
    return StepOutcome{std::move(text_), std::move(problem_), mode};
  }

 private:
  std::string text_;
  std::string problem_;
};

// The servers of a run, in the order of the table.
struct ServerEntry {
  std::string name;    // the alias, the column of the table
  std::string driver;  // the access layer's driver name
  std::string peer;    // the peers file's server; empty for SQLite
};

const std::vector<ServerEntry>& servers() {
  // Four columns but two servers: "tidb" runs the ORM's tidb driver against the MariaDB server, in
  // databases of its own.
  static const std::vector<ServerEntry> all = {
      {"sqlite3", "sqlite3", ""},
      {"postgres", "postgres", "postgres"},
      {"mariadb", "mysql", "mariadb"},
      {"tidb", "tidb", "mariadb"},
  };
  return all;
}

const std::vector<std::string>& stepNames() {
  // This is the order of execution as well as of the table. Later steps count on the rows of
  // earlier ones, and "replica read" has to stay near the end, since after it plain reads no
  // longer reach the primary. A new name also needs its line in Scenario::step, which takes any
  // name it does not list for the cascade delete.
  static const std::vector<std::string> all = {
      "syncdb",          "insert authors", "insert books",  "prepared tags",  "m2m links",
      "load related",    "filter related", "versioned update", "column update", "raw rows",
      "rollback",        "commit",         "upsert",        "replica read",   "cascade delete",
  };
  return all;
}

class Scenario {
 public:
  Scenario(const ServerEntry& entry, std::function<cx_common::Result<std::string>(const std::string& role)> makeSource,
           std::ostream& out)
      : entry_(entry), makeSource_(std::move(makeSource)), out_(out) {}

  // The outcome of each step by name; a step that threw or an earlier fatal failure fails the
  // steps after it.
  std::map<std::string, StepOutcome> Run() {
    std::map<std::string, StepOutcome> out;
    std::string fatal;
    for (const std::string& name : stepNames()) {
      if (!fatal.empty()) {
        // Steps that are not run still get an entry: RunE2e looks each name up with at(), which
        // throws when it is missing.
        out[name] = StepOutcome{"", "not run: " + fatal, StepOutcome::Mode::kCompared};
        continue;
      }
      StepOutcome o;
      try {
        // Assigned only when the step returns, so a step that throws loses the text it had written
        // and keeps only the problem set below.
        o = step(name);
      } catch (const yelt::Panic& p) {
        o.problem = std::string("panic: ") + p.what();
      } catch (const std::exception& e) {
        o.problem = std::string("exception: ") + e.what();
      }
      // These three make the Ormer, the authors and the books that later steps use by index, so a
      // failure here stops the scenario. A failure in another step, a thrown one too, is recorded
      // and the next step still runs.
      if (!o.problem.empty() && (name == "syncdb" || name == "insert authors" || name == "insert books")) {
        fatal = "step " + name + " failed";
      }
      out[name] = std::move(o);
    }
    return out;
  }

 private:
  bool isSqlite() const { return entry_.driver == "sqlite3"; }

  StepOutcome step(const std::string& name) {
    if (name == "syncdb") return syncdb();
    if (name == "insert authors") return insertAuthors();
    if (name == "insert books") return insertBooks();
    if (name == "prepared tags") return preparedTags();
    if (name == "m2m links") return m2mLinks();
    if (name == "load related") return loadRelated();
    if (name == "filter related") return filterRelated();
    if (name == "versioned update") return versionedUpdate();
    if (name == "column update") return columnUpdate();
    if (name == "raw rows") return rawRows();
    // Rollback and commit run the same code, so the two differ only in how the transaction ends.
    if (name == "rollback") return transaction(false);
    if (name == "commit") return transaction(true);
    if (name == "upsert") return upsert();
    if (name == "replica read") return replicaRead();
    return cascadeDelete();
  }

  // Registers the alias `alias` on a new database and brings it in line with the models.
  cx_common::Status registerAndSync(const std::string& alias, const std::string& role) {
    // A new database is made at each call, which is why the tables can be expected to be empty
    // afterwards.
    auto source = makeSource_(role);
    if (!source) return cx_common::Fail(source.error());
    if (auto st = yelt::RegisterDataBase(alias, entry_.driver, *source, 2, 4, sqldb::TimeZone::UTC()); !st) return st;
    yelt::commandSyncDb sync;
    // The alias is found in the cache only once RegisterDataBase has put it there, so the order of
    // the two matters.
    sync.al = yelt::dataBaseCache.get(alias);
    // With the query log on, the schema statements are shown too (indented, as syncdb -v).
    sync.noInfo = !yelt::Debug;
    sync.verbose = yelt::Debug;
    sync.rtOnError = true;
    std::ostringstream quiet;
    // Without the query log the output goes to `quiet`, which is thrown away; failures still come
    // back through the status of Run.
    sync.SetOutput(yelt::Debug ? out_ : quiet);
    return sync.Run();
  }

  // The rows of each table as "table=n" on the primary (inside a transaction, or with no replica).
  std::string counts(StepWriter& w) {
    std::string out;
    for (const char* table : {"author", "book", "tag", "book_tags"}) {
      // Starts at -1 so that a count that failed shows as "tag=-1" and cannot pass for an empty
      // table.
      int64_t n = -1;
      auto st = o_->Raw(yelt::Sql::Trusted(std::string("SELECT COUNT(*) FROM ") + table)).QueryRow(&n);
      w.Ok(st, std::string("count of ") + table);
      out += std::string(out.empty() ? "" : " ") + table + "=" + yelt::ToStr(n);
    }
    return out;
  }

  StepOutcome syncdb() {
    StepWriter w;
    if (!w.Ok(registerAndSync(entry_.name, "primary"), "syncdb on the primary")) return w.Done();
    // Made only now because Using needs the alias to be registered. Every later step works through
    // this one Ormer.
    o_ = std::make_unique<yelt::orm>();
    if (!w.Ok(o_->Using(entry_.name), "Using")) return w.Done();
    const std::string c = counts(w);
    // Counting also shows that all four tables exist, the link table book_tags included, which has
    // no record of its own here.
    w.Expect(c == "author=0 book=0 tag=0 book_tags=0", "tables not empty after syncdb: " + c);
    w.Line(c);
    return w.Done();
  }

  StepOutcome insertAuthors() {
    StepWriter w;
    authors_.resize(3);
    authors_[0] = std::make_shared<Author>();
    authors_[0]->Name = "ann";
    authors_[0]->Rating = 5;
    authors_[0]->ApiToken = std::string(kE2eApiToken);
    authors_[1] = std::make_shared<Author>();
    // The quote tests how values reach the statement. '%' and '_' are wildcards of LIKE, and this
    // is the only name with an underscore, which filterRelated searches for.
    authors_[1]->Name = "o'brien 100%_off";
    authors_[1]->Bio = "wrote \"x\"; and 'y'";
    authors_[2] = std::make_shared<Author>();
    authors_[2]->Name = "bo";
    for (auto& a : authors_) {
      auto id = o_->Insert(a);
      if (!w.Ok(id, "insert of " + a->Name)) return w.Done();
      // The key has to be in the record itself: insertBooks refers to these authors, and
      // loadRelated and cascadeDelete find the first one by its Id.
      w.Expect(*id > 0 && a->Id == *id, "the new key is not written back");
    }
    std::vector<Author> read;
    auto n = o_->QueryTable("author").OrderBy("id").All(read);
    w.Is(n, int64_t{3}, "authors read back");
    for (size_t i = 0; i < read.size(); ++i) {
      w.Line(authorText(read[i]));
      if (i < authors_.size()) {
        w.Expect(read[i].Name == authors_[i]->Name, "name read back: " + read[i].Name);
        w.Expect(read[i].Rating == authors_[i]->Rating, "rating read back");
      }
    }
    // Checked here because authorText shows only that a token is set, not which one.
    if (read.size() == 3) w.Expect(read[0].ApiToken == authors_[0]->ApiToken, "api token read back");
    // The author found by its token, as a request that carries it would look it up.
    std::vector<Author> byToken;
    w.Is(o_->QueryTable("author").Filter("api_token", std::string(kE2eApiToken)).All(byToken), int64_t{1},
         "the author of the token");
    for (const Author& a : byToken) w.Line("by token: " + a.Name);
    return w.Done();
  }

  StepOutcome insertBooks() {
    StepWriter w;
    // The owner of each book by index: t1 and t2 belong to ann, t3 and t4 to o'brien, t5 to bo.
    // The counts expected in loadRelated, filterRelated, rawRows and cascadeDelete follow from
    // this.
    const int owner[] = {0, 0, 1, 1, 2};
    books_.clear();
    for (int i = 0; i < 5; ++i) {
      Book b;
      b.Title = "t" + std::to_string(i + 1);
      // The book shares the author object, whose Id insertAuthors has filled.
      b.Author = authors_[owner[i]];
      auto day = sqldb::ParseDateTime("2020-01-0" + std::to_string(i + 1), sqldb::TimeZone::UTC());
      if (!w.Ok(day, "date")) return w.Done();
      // Only the time part of the date type is assigned, as ParseDateTime gives a plain
      // sqldb::Time.
      static_cast<sqldb::Time&>(b.Published) = *day;
      books_.push_back(std::move(b));
    }
    yelt::writeCount wc = o_->InsertMulti(2, books_);
    if (!w.Ok(wc.status, "InsertMulti")) return w.Done();
    w.Expect(wc.rows == 5, "InsertMulti counted " + yelt::ToStr(wc.rows) + ", expected 5");
    std::vector<Book> read;
    auto n = o_->QueryTable("book").OrderBy("id").All(read);
    w.Is(n, int64_t{5}, "books read back");
    for (const Book& b : read) w.Line(bookText(b));
    // The keys of a bulk insert are not written back: the rows read are the records from now on.
    if (read.size() == 5) {
      for (size_t i = 0; i < read.size(); ++i) {
        w.Expect(read[i].Title == books_[i].Title, "title read back: " + read[i].Title);
        // The step never sets Ver, so the 1 comes from the insert; versionedUpdate starts from it.
        w.Expect(read[i].Ver == 1, "a new row's version is 1");
        w.Expect(dateText(read[i].Published) == "2020-01-0" + std::to_string(i + 1), "date read back");
      }
      books_ = read;
    }
    return w.Done();
  }

  StepOutcome preparedTags() {
    StepWriter w;
    auto ins = o_->QueryTable("tag").PrepareInsert();
    if (!w.Ok(ins, "PrepareInsert")) return w.Done();
    // The positions matter later: m2mLinks uses tags_[0] as red and tags_[1] as blue.
    tags_.assign(2, Tag{});
    tags_[0].Name = "red";
    tags_[1].Name = "blue";
    for (Tag& t : tags_) {
      // Given a pointer, the insert can write the key into the kept record; the links need it.
      auto id = (*ins)->Insert(&t);
      w.Ok(id, "prepared insert of " + t.Name);
      w.Expect(t.Id > 0, "the prepared insert wrote no key back");
    }
    w.Ok((*ins)->Close(), "Close");
    std::vector<Tag> read;
    w.Is(o_->QueryTable("tag").OrderBy("id").All(read), int64_t{2}, "tags read back");
    for (const Tag& t : read) w.Line("tag " + yelt::ToStr(t.Id) + " name=" + t.Name);
    return w.Done();
  }

  StepOutcome m2mLinks() {
    StepWriter w;
    // Leaves three link rows: t1 with red and blue, t3 with red. The loop then counts 2, 0, 1, 0
    // and 0 for the five books.
    w.Is(o_->QueryM2M(&books_[0], "Tags").Add(&tags_[0], &tags_[1]), int64_t{2}, "links of book 1");
    w.Is(o_->QueryM2M(&books_[2], "Tags").Add(&tags_[0]), int64_t{1}, "links of book 3");
    for (Book& b : books_) {
      auto n = o_->QueryM2M(&b, "Tags").Count();
      w.Ok(n, "link count");
      w.Line(b.Title + " tags=" + (n ? yelt::ToStr(*n) : "?"));
    }
    // The same links counted from the tag's side: red is on t1 and t3.
    auto red = o_->QueryM2M(&tags_[0], "Books").Count();
    w.Is(red, int64_t{2}, "books of tag red");
    auto on = o_->QueryM2M(&books_[2], "Tags").Exist(&tags_[1]);
    w.Ok(on, "Exist");
    // Needs an answer as well as a "no", so a query that failed does not pass for a missing link.
    w.Expect(on && !*on, "book 3 linked to blue");
    w.Line("red books=" + (red ? yelt::ToStr(*red) : "?") + " t3 blue=" + (on ? yelt::ToStr(*on) : "?"));
    return w.Done();
  }

  StepOutcome loadRelated() {
    StepWriter w;
    // A fresh record with only its key set, so that all that is shown comes from the database and
    // not from authors_.
    Author a;
    a.Id = authors_[0]->Id;
    w.Ok(o_->Read(&a), "Read of the author");
    auto n = o_->LoadRelated(&a, "Books", false, 100, 0, "-id");
    w.Is(n, int64_t{2}, "books loaded");
    std::string titles;
    for (const auto& b : a.Books) titles += (titles.empty() ? "" : " ") + b->Title;
    // ann owns t1 and t2, inserted in that order, so falling keys give t2 first.
    w.Expect(titles == "t2 t1", "books in the order -id: " + titles);
    w.Line(a.Name + " books: " + titles);
    return w.Done();
  }

  StepOutcome filterRelated() {
    StepWriter w;
    // Taken as a wildcard, "_" would match any name that is not empty and give all five books. Two
    // shows that it is looked for as a plain character. The set is const: each read below adds its
    // own order or limit and leaves the filter as it was.
    const yelt::querySet qs = o_->QueryTable("book").Filter("author__name__contains", "_").RelatedSel();
    auto n = qs.Count();
    w.Is(n, int64_t{2}, "books of authors whose name holds _");
    std::vector<Book> all;
    w.Is(qs.OrderBy("id").All(all), int64_t{2}, "All");
    for (const Book& b : all) {
      // The pointer alone proves nothing, as a book read without RelatedSel can carry an author
      // with just the key; the name shows that the row was joined.
      const bool loaded = b.Author && !b.Author->Name.empty();
      w.Expect(loaded, "RelatedSel loaded no author");
      w.Line(bookText(b) + " by " + (loaded ? b.Author->Name : "?"));
    }
    std::vector<yelt::Params> values;
    w.Is(qs.OrderBy("-title").Values(values, "title", "author__name"), int64_t{2}, "Values");
    for (const auto& row : values) {
      std::string line = "values";
      for (const auto& [k, v] : row) line += " " + k + "=" + canonical(v);
      w.Line(line);
    }
    std::vector<Book> rest;
    // No limit but an offset of 1: of t3 and t4 the first is passed over and t4 is left.
    w.Is(qs.OrderBy("id").Limit(-1, 1).All(rest), int64_t{1}, "Limit(-1, 1)");
    for (const Book& b : rest) {
      w.Expect(b.Title == "t4", "the row after the first: " + b.Title);
      w.Line("offset 1: " + b.Title);
    }
    return w.Done();
  }

  StepOutcome versionedUpdate() {
    StepWriter w;
    Book mine;
    mine.Id = books_[0].Id;
    if (!w.Ok(o_->Read(&mine), "Read")) return w.Done();
    // Both copies now hold version 1. The first update finds version 1 in the row and makes it 2;
    // the second still asks for version 1, matches no row and answers 0 without an error, so
    // "lost" is never stored.
    Book stale = mine;
    mine.Title = "t1 revised";
    w.Is(o_->Update(&mine), int64_t{1}, "Update");
    w.Expect(mine.Ver == 2, "version after the update: " + yelt::ToStr(static_cast<int64_t>(mine.Ver)));
    stale.Title = "lost";
    w.Is(o_->Update(&stale), int64_t{0}, "stale Update");
    w.Expect(stale.Ver == 1, "a stale update changed its record's version");
    Book now;
    now.Id = mine.Id;
    w.Ok(o_->Read(&now), "Read after");
    w.Expect(now.Title == "t1 revised" && now.Ver == 2, "row after the updates: " + bookText(now));
    w.Line(bookText(now) + " stale ver=" + yelt::ToStr(static_cast<int64_t>(stale.Ver)));
    return w.Done();
  }

  StepOutcome columnUpdate() {
    StepWriter w;
    // Adds 1 in the database to every author at once. The expected "6 4 4" comes from 5 for ann,
    // set on insert, and 3 for the two authors whose rating was left alone. The records in
    // authors_ keep the old numbers.
    w.Is(o_->QueryTable("author").Update({{"rating", yelt::ColValue(yelt::ColAdd, 1)}}), int64_t{3}, "column update");
    yelt::ParamsList ratings;
    w.Is(o_->QueryTable("author").OrderBy("id").ValuesFlat(ratings, "rating"), int64_t{3}, "ratings");
    std::string line;
    for (const auto& v : ratings) line += (line.empty() ? "" : " ") + canonical(v);
    w.Expect(line == "6 4 4", "ratings: " + line);
    w.Line("ratings " + line);
    return w.Done();
  }

  StepOutcome rawRows() {
    StepWriter w;
    std::vector<demo::AuthorLine> lines;
    // The LEFT JOIN would keep an author without books, and COUNT(b.id) would give 0 for it, since
    // it passes over NULL. Ordering by key makes the lines come out alike everywhere.
    w.Is(o_->Raw("SELECT a.name, a.rating, COUNT(b.id) AS books FROM author a LEFT JOIN book b ON b.author_id = a.id "
                 "GROUP BY a.id, a.name, a.rating ORDER BY a.id")
             .QueryRows(&lines),
         int64_t{3}, "QueryRows");
    for (const auto& l : lines) {
      w.Line("line " + l.Name + " rating=" + yelt::ToStr(l.Rating) + " books=" + yelt::ToStr(l.BookCount));
    }
    if (lines.size() == 3) w.Expect(lines[1].Name == authors_[1]->Name && lines[1].BookCount == 2, "second line");
    yelt::Params byName;
    // The same '?' is written for all servers, though PostgreSQL's own placeholders are $1, $2.
    // After columnUpdate the ratings are 6, 4 and 4, so only ann is above 4.
    w.Is(o_->Raw("SELECT name, rating FROM author WHERE rating > ?", {4}).RowsToMap(byName, "name", "rating"),
         int64_t{1}, "RowsToMap");
    for (const auto& [k, v] : byName) w.Line("map " + k + "=" + canonical(v));
    w.Expect(byName.count("ann") == 1, "RowsToMap has no ann");
    return w.Done();
  }

  StepOutcome transaction(bool commit) {
    StepWriter w;
    // Counted before Begin and again after the end. With two tags in the table the rollback leaves
    // 2 and the commit gives 3. The key of the new tag is not shown, as databases differ in
    // whether a rolled back insert uses one up.
    const std::string before = counts(w);
    if (!w.Ok(o_->Begin(), "Begin")) return w.Done();
    Tag t;
    t.Name = commit ? "kept" : "dropped";
    w.Ok(o_->Insert(&t), "insert in the transaction");
    int64_t inside = -1;
    w.Ok(o_->Raw("SELECT COUNT(*) FROM tag WHERE name = ?", {t.Name}).QueryRow(&inside), "read in the transaction");
    // Read before the transaction ends, so the row can only be seen from inside it.
    w.Expect(inside == 1, "the transaction does not see its own row");
    w.Ok(commit ? o_->Commit() : o_->Rollback(), commit ? "Commit" : "Rollback");
    const std::string after = counts(w);
    w.Is(o_->QueryTable("tag").Filter("name", t.Name).Count(), int64_t{commit ? 1 : 0},
         commit ? "the committed row" : "the rolled back row");
    w.Line("before " + before);
    w.Line("after " + after);
    return w.Done();
  }

  StepOutcome upsert() {
    StepWriter w;
    Author again;
    again.Name = "bo";
    again.Bio = "upserted";
    // "name" is the column that decides whether the row exists, and "rating=rating+10" is worked
    // out on the stored row: bo has 4 after columnUpdate and so gets 14.
    auto r = o_->InsertOrUpdate(&again, {"name", "rating=rating+10"});
    if (entry_.driver == "sqlite3" || entry_.driver == "tidb") {
      const std::string want = "`" + entry_.driver + "` nonsupport InsertOrUpdate in drelm";
      w.Expect(!r && r.error().Text() == want, "expected the refusal: " + want);
      w.Line(r ? std::string("accepted") : r.error().Text());
      // The refusal is checked for both drivers, and a wrong one still fails the step. Neither
      // text votes, so only PostgreSQL and MariaDB are compared here.
      return w.Done(entry_.driver == "tidb" ? StepOutcome::Mode::kSkipped : StepOutcome::Mode::kOwn);
    }
    w.Ok(r, "InsertOrUpdate");
    std::vector<Author> read;
    w.Is(o_->QueryTable("author").Filter("name", "bo").All(read), int64_t{1}, "the author after the upsert");
    for (const Author& a : read) {
      w.Expect(a.Rating == 14 && a.Bio == std::optional<std::string>("upserted"), "upserted row: " + authorText(a));
      w.Line(authorText(a));
    }
    w.Line(counts(w));
    return w.Done();
  }

  StepOutcome replicaRead() {
    StepWriter w;
    // Registering the alias with "-slave" after its name is what turns the plain reads of o_ to
    // that database, and it stays so for the rest of the scenario. No data flows between the two
    // databases, so the rows seen tell which one was read.
    if (!w.Ok(registerAndSync(entry_.name + "-slave", "replica"), "syncdb on the replica")) return w.Done();
    // Rows of the replica's own, written through an Ormer pointed at it.
    auto seed = std::make_unique<yelt::orm>();
    if (!w.Ok(seed->Using(entry_.name + "-slave"), "Using the replica")) return w.Done();
    for (const char* name : {"replica-a", "replica-b", "replica-c"}) {
      Tag t;
      t.Name = name;
      w.Ok(seed->Insert(&t), "seed of the replica");
    }
    std::vector<Tag> seen;
    // The primary holds red, blue and kept by now; seeing exactly the three seeded names proves
    // that the read went to the replica.
    w.Ok(o_->QueryTable("tag").OrderBy("name").All(seen), "read through the Ormer");
    std::string names;
    for (const Tag& t : seen) names += (names.empty() ? "" : " ") + t.Name;
    w.Expect(names == "replica-a replica-b replica-c", "a read outside a transaction saw: " + names);
    w.Line("outside: " + names);
    if (!w.Ok(o_->Begin(), "Begin")) return w.Done();
    Tag mine;
    mine.Name = "in-tx";
    w.Ok(o_->Insert(&mine), "insert in the transaction");
    std::vector<Tag> inTx;
    w.Ok(o_->QueryTable("tag").OrderBy("name").All(inTx), "read in the transaction");
    std::string txNames;
    for (const Tag& t : inTx) txNames += (txNames.empty() ? "" : " ") + t.Name;
    // In a transaction reads must stay on the primary, or they would miss the transaction's own
    // writes. Both halves are needed: the new row is there and no row of the replica is.
    w.Expect(txNames.find("in-tx") != std::string::npos && txNames.find("replica") == std::string::npos,
             "a read in the transaction saw: " + txNames);
    w.Line("inside: " + txNames);
    // Takes "in-tx" out again, so the next step finds the primary's tags unchanged.
    w.Ok(o_->Rollback(), "Rollback");
    return w.Done();
  }

  StepOutcome cascadeDelete() {
    StepWriter w;
    // The primary's counts are read in a transaction: outside one, reads go to the replica now.
    if (!w.Ok(o_->Begin(), "Begin")) return w.Done();
    const std::string before = counts(w);
    Author gone;
    gone.Id = authors_[0]->Id;
    yelt::writeCount wc = o_->Delete(&gone);
    w.Ok(wc.status, "Delete");
    // One row is reported although books and links go too: the count is that of the author alone.
    // The key of the deleted record is set back to 0.
    w.Expect(wc.rows == 1 && gone.Id == 0, "the author's row was not deleted");
    const std::string after = counts(w);
    w.Ok(o_->Commit(), "Commit");
    // Deleting ann takes t1 and t2 along, and with t1 two of the three links. That leaves 2
    // authors, 3 books and the link of t3 to red.
    w.Expect(after.find("author=2 book=3 ") != std::string::npos && after.find("book_tags=1") != std::string::npos,
             "after the delete: " + after);
    w.Line("before " + before);
    w.Line("after " + after);
    return w.Done();
  }

  ServerEntry entry_;
  std::function<cx_common::Result<std::string>(const std::string& role)> makeSource_;
  std::ostream& out_;
  std::unique_ptr<yelt::orm> o_;
  std::vector<std::shared_ptr<Author>> authors_;
  std::vector<Book> books_;
  std::vector<Tag> tags_;
};

// ---- the run ----------------------------------------------------------------------------------

std::string cellOf(const StepOutcome& o, const std::optional<std::string>& reference) {
  // A problem is looked at before the mode, so a refusal that came out wrong shows as FAIL and not
  // as "own" or "skip".
  if (!o.problem.empty()) return "FAIL";
  if (o.mode == StepOutcome::Mode::kSkipped) return "skip";
  if (o.mode == StepOutcome::Mode::kOwn) return "own";
  // Without a reference, after a tie, no server counts as the right one and all of them get DIFF.
  return reference && *reference == o.text ? "same" : "DIFF";
}

std::string padded(const std::string& s, size_t width) {
  // Adds at least one space, so a text longer than its column does not run into the next one.
  return s + std::string(width > s.size() ? width - s.size() : 1, ' ');
}

}  // namespace

int RunE2e(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cx_boot::FlagSet flags("yelt-cli e2e");
  flags.AddText("peers", "", "the servers' file that scripts/sql-peers writes");
  flags.AddSwitch("debug", "log every statement (the ORM's query log)");
  flags.AddSwitch("keep", "keep the run's databases and name them");
  flags.AddText("inject-diff", "", "SERVER:STEP: alter that server's rendering of that step (tests only)");
  flags.SetHeader("usage: yelt-cli e2e -peers FILE [-debug] [-keep]\n\n");
  switch (flags.Parse(args)) {
    case cx_boot::FlagSet::Outcome::Help:
      out << flags.Usage();
      return 0;
    case cx_boot::FlagSet::Outcome::Error:
      err << "yelt-cli: " << flags.Message() << "\n" << flags.Usage();
      return 2;
    case cx_boot::FlagSet::Outcome::Ok:
      break;
  }
  if (flags.Get("peers").empty() || !flags.Rest().empty()) {
    err << "yelt-cli: e2e needs -peers FILE and nothing else\n" << flags.Usage();
    return 2;
  }
  std::string injectServer, injectStep;
  if (const std::string& inject = flags.Get("inject-diff"); !inject.empty()) {
    // Split at the first colon; the step may hold spaces, as in "postgres:raw rows". Whether the
    // two names exist is checked only after the scenarios have run.
    const size_t colon = inject.find(':');
    if (colon == std::string::npos) {
      err << "yelt-cli: -inject-diff wants SERVER:STEP\n";
      return 2;
    }
    injectServer = inject.substr(0, colon);
    injectStep = inject.substr(colon + 1);
  }
  const bool keep = flags.GetSwitch("keep");
  auto kv = readPeersFile(flags.Get("peers"));
  if (!kv) {
    err << "yelt-cli: " << kv.error().Text() << "\n";
    return 1;
  }
  if (auto st = demo::RegisterDemoModels(); !st) {
    err << "yelt-cli: " << st.error().Text() << "\n";
    return 1;
  }
  sqldb::sqlite::Register();
  sqldb::mysql::Register();
  sqldb::postgres::Register();
  // Set before the first database is registered, because registerAndSync reads it to choose what
  // syncdb shows and where.
  yelt::Debug = flags.GetSwitch("debug");

  std::string dirTemplate = (std::filesystem::temp_directory_path() / "yelt-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
  // dirTemplate holds the real name.
  if (mkdtemp(dirTemplate.data()) == nullptr) {
    err << "yelt-cli: cannot make a temporary directory\n";
    return 1;
  }
  const std::string dir = dirTemplate;
  // Removes the SQLite files last, after every database of the run was dropped.
  struct RemoveDir {
    std::string path;
    bool keep;
    ~RemoveDir() {
      std::error_code ec;
      if (!keep) std::filesystem::remove_all(path, ec);
    }
  } removeDir{dir, keep};
  // Declared after removeDir on purpose: locals are destroyed in reverse order, so the databases
  // on servers are dropped first and the directory goes last, on the early return below as well.
  std::vector<std::unique_ptr<RunDatabase>> databases;
  int made = 0;
  std::map<std::string, std::map<std::string, StepOutcome>> results;  // by server
  int code = 0;
  for (const ServerEntry& entry : servers()) {
    std::optional<Peer> peer;
    if (!entry.peer.empty()) {
      auto p = findPeer(*kv, entry.peer);
      if (!p) {
        err << "yelt-cli: " << entry.name << ": " << p.error().Text() << "\n";
        // The run goes on with the other servers, but it can no longer succeed, and this one shows
        // as "-" in every row.
        code = 1;
        continue;
      }
      peer = *p;
    }
    // `entry` and `peer` are copied and the rest is taken by reference. The scenario calls this
    // once for the primary and once more, in replicaRead, for the replica.
    auto makeSource = [&, entry, peer](const std::string& role) -> cx_common::Result<std::string> {
      if (!peer) {
        databases.push_back(std::make_unique<SqliteFile>(dir + "/" + entry.name + "-" + role + ".db"));
      } else {
        // The process id keeps runs at the same time apart, and the counter keeps servers and
        // roles apart: process 4321 makes yelt_e2e_4321_1, then yelt_e2e_4321_2. "mariadb" and
        // "tidb" need this, as they share a server.
        auto d = ServerDatabase::Make(entry.peer, *peer,
                                      "yelt_e2e_" + std::to_string(getpid()) + "_" + std::to_string(++made), keep);
        if (!d) return cx_common::Fail(d.error());
        databases.push_back(std::move(*d));
      }
      // Describe is printed rather than Source, which holds the password for a server.
      if (keep) out << "keeping " << entry.name << " " << role << ": " << databases.back()->Describe() << "\n";
      return databases.back()->Source();
    };
    Scenario scenario(entry, makeSource, out);
    results[entry.name] = scenario.Run();
  }
  if (!injectServer.empty()) {
    auto s = results.find(injectServer);
    if (s == results.end() || !s->second.count(injectStep)) {
      err << "yelt-cli: -inject-diff: no step \"" << injectStep << "\" on server \"" << injectServer << "\"\n";
      return 2;
    }
    // Changes the text only. A step that failed, or is "own" or "skip" on that server, keeps its
    // cell, since cellOf does not reach the text for it.
    s->second[injectStep].text += "(altered)\n";
  }

  // The table, and the steps that differ or failed.
  size_t width = 6;
  // Two spaces after the longest name: "versioned update" has 16 characters, so the column is 18
  // wide.
  for (const auto& n : stepNames()) width = std::max(width, n.size() + 2);
  out << padded("step", width);
  for (const ServerEntry& entry : servers()) out << padded(entry.name, 10);
  out << "\n";
  std::vector<std::string> bad;
  for (const std::string& step : stepNames()) {
    std::map<std::string, int> votes;
    for (const auto& [server, steps] : results) {
      const StepOutcome& o = steps.at(step);
      // Only texts whose checks passed may vote, so a server that failed a check cannot become the
      // reference.
      if (o.problem.empty() && o.mode == StepOutcome::Mode::kCompared) ++votes[o.text];
    }
    // The reference is the rendering most servers gave; with a tie none is, and every server
    // of the step differs.
    std::optional<std::string> reference;
    int best = 0;
    for (const auto& [text, n] : votes) {
      // One pass is enough. Votes of 1, 1 and 2 set a reference, drop it at the tie and set it
      // again at 2; votes of 2 and 2 end with none. When a single server votes, its own text is
      // the reference and it shows "same".
      if (n > best) {
        best = n;
        reference = text;
      } else if (n == best) {
        reference.reset();
      }
    }
    out << padded(step, width);
    bool stepBad = false;
    for (const ServerEntry& entry : servers()) {
      if (!results.count(entry.name)) {
        out << padded("-", 10);
        // A missing server makes each step count as differing, so the texts of the servers that
        // did run are printed below.
        stepBad = true;
        continue;
      }
      const std::string cell = cellOf(results[entry.name].at(step), reference);
      if (cell == "FAIL" || cell == "DIFF") stepBad = true;
      out << padded(cell, 10);
    }
    out << "\n";
    if (stepBad) bad.push_back(step);
  }
  if (bad.empty() && code == 0) {
    out << "same on all servers: yes\n";
    return 0;
  }
  for (const std::string& step : bad) {
    out << "\ndiffering step: " << step << "\n";
    // All servers are printed, those that agreed too, so that the texts can be compared side by
    // side.
    for (const ServerEntry& entry : servers()) {
      if (!results.count(entry.name)) continue;
      const StepOutcome& o = results[entry.name].at(step);
      out << "  on " << entry.name << ":" << (o.problem.empty() ? "" : " check failed: " + o.problem) << "\n";
      std::istringstream lines(o.text);
      for (std::string line; std::getline(lines, line);) out << "    " << line << "\n";
    }
  }
  out << "same on all servers: no\n";
  return 1;
}

}  // namespace tools::yelt_cli::command
