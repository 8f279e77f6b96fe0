// syncdb on real databases (an SQLite file, the live PostgreSQL and MariaDB): a fresh database, a
// table that lacks columns and an index, a second run, -force, -v, and failures with and without
// rtOnError.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavesk/components/yelt/commands.h"
#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/ddl.h"
#include "tavesk/components/yelt/ddl_models_testing.h"
#include "tavesk/components/yelt/dialects.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/live_alias_testing.h"
#include "tavesk/components/yelt/models.h"

namespace tavesk::components::yelt::syncdb_live_cases {
namespace {

namespace fx = yelt_ddl_fixture;
using yelt_testing::kLiveDatabases;
using yelt_testing::LiveDatabase;

// The lines of `text` that do not start with a blank (the progress lines).
std::vector<std::string> progressLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // Empty lines are left out too, such as the one -v prints after a created table.
    if (!l.empty() && l[0] != ' ') out.push_back(l);
  }
  return out;
}

// Each test runs once per live database. The model cache is shared by the whole process and syncdb
// works on every model in it, so it is emptied before and after each test and filled through
// use().
class SyncDbLive : public ::testing::TestWithParam<LiveDatabase> {
 protected:
  void SetUp() override {
    modelCache.clean();
    const LiveDatabase& d = GetParam();
    live_.Open(std::string("syncdb-") + d.name, d.server, d.driverName, sqldb::TimeZone::UTC());
    // A fatal failure or a skip inside Open ends only Open, so SetUp has to check for it before it
    // uses the connection.
    if (HasFatalFailure() || IsSkipped()) return;
    q_ = live_.q();
    Q_ = live_.dialect()->TableQuote();
  }
  void TearDown() override { modelCache.clean(); }

  template <typename... T>
  void use() {
    // All models are registered before the single BootStrap. The ASSERT macros need a function
    // returning void, and a failure leaves only use(), not the test that called it.
    auto st = RegisterModel<T...>();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(BootStrap());
  }
  std::string q(const std::string& name) const { return Q_ + name + Q_; }
  void exec(const std::string& sql) {
    auto r = live_.db().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // Runs syncdb with `words` after "-db <alias>"; what it printed.
  std::string sync(std::vector<std::string> words, bool rtOnError = false, cx_common::Status* result = nullptr) {
    // A new command for each call, so no switch carries over from an earlier run.
    commandSyncDb cmd;
    std::ostringstream out;
    cmd.SetOutput(out);
    // The alias goes in front: {"-v"} becomes {"-db", alias, "-v"}.
    words.insert(words.begin(), {"-db", live_.al()->Name});
    auto parsed = cmd.Parse(words);
    EXPECT_TRUE(parsed && *parsed) << (parsed ? "help" : parsed.error().Text());
    cmd.rtOnError = rtOnError;
    auto st = cmd.Run();
    // A caller that passes `result` judges the status itself; otherwise an error fails the test.
    // Failed statements leave the status OK unless rtOnError is set, so the tests also compare the
    // printed text, where such failures appear.
    if (result) {
      *result = st;
    } else {
      EXPECT_TRUE(st) << st.error().Text() << "\n" << out.str();
    }
    return out.str();
  }
  tableSet tables() {
    tableSet out;
    auto st = live_.dialect()->GetTables(q_, out);
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  // A sorted set, so comparisons do not depend on the order in which the database lists its
  // columns.
  std::set<std::string> columns(const std::string& table) {
    std::set<std::string> out;
    auto cols = live_.dialect()->GetColumns(q_, table);
    EXPECT_TRUE(cols) << cols.error().Text();
    if (cols) {
      for (const auto& [name, _] : *cols) out.insert(name);
    }
    return out;
  }
  bool index(const std::string& table, const std::string& name) {
    return live_.dialect()->IndexExists(q_, table, name);
  }
  int64_t count(const std::string& table) {
    sqldb::Value v;
    auto st = live_.db().QueryRow("SELECT COUNT(*) FROM " + q(table)).Scan({&v});
    EXPECT_TRUE(st) << st.error().Text();
    // A failed query or a text that is no number gives -1, which no expected count equals.
    return st ? StrTo(catalogueText(v)).Int64().value_or(-1) : -1;
  }

  yelt_testing::LiveAlias live_;
  dbWrapper* q_ = nullptr;
  std::string Q_;
};

TEST_P(SyncDbLive, AFreshDatabaseGetsEveryTableAndIndexAndASecondRunSkips) {
  // Three models make four tables: novel_genres comes along as the table joining novels and
  // genres.
  use<fx::Writer, fx::Novel, fx::Genre>();
  // The whole output is compared, so this also shows that no statement failed, since a failure
  // would add an indented line. The blank before each line break belongs to the "create table"
  // text.
  EXPECT_EQ(sync({}), "create table `writer` \ncreate table `novel` \ncreate table `genre` \n"
                      "create table `novel_genres` \n");
  const tableSet made = tables();
  for (const char* t : {"writer", "novel", "genre", "novel_genres"}) EXPECT_EQ(made.count(t), 1u) << t;
  EXPECT_TRUE(index("novel", "novel_title"));
  EXPECT_TRUE(index("novel", "novel_title_published"));
  EXPECT_EQ(columns("writer"), (std::set<std::string>{"id", "name", "bio", "rating", "api_token"}));
  // The defaults are what the columns take.
  exec("INSERT INTO " + q("writer") + " (" + q("name") + ") VALUES ('ann')");
  // Only the name was given, so both values come from the table definition: rating has a default
  // of 3 and api_token is nullable.
  sqldb::Value rating, token;
  ASSERT_TRUE(live_.db().QueryRow("SELECT " + q("rating") + ", " + q("api_token") + " FROM " + q("writer")).Scan(
      {&rating, &token}));
  EXPECT_EQ(catalogueText(rating), "3");
  EXPECT_TRUE(token.IsNull());

  // The second run finds every column and index, so it prints only the skip lines, and the row
  // inserted before it is still there.
  EXPECT_EQ(sync({}), "table `writer` already exists, skip\ntable `novel` already exists, skip\n"
                      "table `genre` already exists, skip\ntable `novel_genres` already exists, skip\n");
  EXPECT_EQ(count("writer"), 1);
  EXPECT_EQ(columns("writer"), (std::set<std::string>{"id", "name", "bio", "rating", "api_token"}));
}

TEST_P(SyncDbLive, MissingColumnsAreAddedInFieldOrderThenOnlyTheMissingIndexes) {
  use<fx::Writer, fx::Novel, fx::Genre>();
  const std::string intType = GetParam().intType;
  // Made by hand without bio and rating, the two columns syncdb has to add.
  exec("CREATE TABLE " + q("writer") + " (" + q("id") + " " + intType + " NOT NULL PRIMARY KEY, " + q("name") +
       " VARCHAR(100) NOT NULL, " + q("api_token") + " VARCHAR(64))");
  // The row has to exist before the columns do, so that the check of rating below shows what ALTER
  // TABLE gives to old rows.
  exec("INSERT INTO " + q("writer") + " (" + q("id") + ", " + q("name") + ") VALUES (1, 'old')");
  exec("CREATE TABLE " + q("novel") + " (" + q("id") + " " + intType + " NOT NULL PRIMARY KEY, " + q("writer_id") +
       " " + intType + " NOT NULL, " + q("title") + " VARCHAR(200) NOT NULL, " + q("published") + " DATE NOT NULL)");
  // novel has all its columns and one of its two indexes, so only novel_title_published may be
  // reported as created.
  exec("CREATE INDEX " + q("novel_title") + " ON " + q("novel") + " (" + q("title") + ")");

  const std::string out = sync({"-v"});
  // -v mixes statements into the output; progressLines leaves the steps alone. Columns are named
  // by their model field, such as Writer.Bio, not by their database name.
  EXPECT_EQ(progressLines(out),
            (std::vector<std::string>{"table `writer` already exists, skip",
                                      "add column `example.org/shelf.Writer.Bio` for table `writer`",
                                      "add column `example.org/shelf.Writer.Rating` for table `writer`",
                                      "table `novel` already exists, skip",
                                      "create index `novel_title_published` for table `novel`",
                                      "create table `genre` ", "create table `novel_genres` "}))
      << out;
  // With -v each statement follows its line, four blanks in.
  const alias& al = *live_.al();
  // The expected statement comes from the generator syncdb itself uses, so this checks where it is
  // printed, not its SQL.
  const fieldInfo* bio = modelCache.getByType<fx::Writer>()->fields.GetByName("Bio");
  EXPECT_NE(out.find("add column `example.org/shelf.Writer.Bio` for table `writer`\n    " +
                     getColumnAddQuery(al, *bio) + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(columns("writer"), (std::set<std::string>{"id", "name", "bio", "rating", "api_token"}));
  EXPECT_TRUE(index("novel", "novel_title_published"));
  // The row that was there takes the new column's default.
  sqldb::Value rating;
  ASSERT_TRUE(live_.db().QueryRow("SELECT " + q("rating") + " FROM " + q("writer")).Scan({&rating}));
  EXPECT_EQ(catalogueText(rating), "3");
  // A further run finds nothing left to add, so the repaired tables now match the models.
  EXPECT_EQ(sync({}), "table `writer` already exists, skip\ntable `novel` already exists, skip\n"
                      "table `genre` already exists, skip\ntable `novel_genres` already exists, skip\n");
}

TEST_P(SyncDbLive, ForceDropsEveryTableBeforeCreatingAny) {
  use<fx::Writer, fx::Novel, fx::Genre>();
  (void)sync({});
  // The row tells a table that was dropped and made again from one that was kept: the count has to
  // fall to 0.
  exec("INSERT INTO " + q("writer") + " (" + q("name") + ") VALUES ('ann')");
  const std::string out = sync({"-force"});
  // All four drops come before the first create, in the same model order.
  EXPECT_EQ(out,
            "drop table `writer`\ndrop table `novel`\ndrop table `genre`\ndrop table `novel_genres`\n"
            "create table `writer` \ncreate table `novel` \ncreate table `genre` \ncreate table `novel_genres` \n");
  EXPECT_EQ(count("writer"), 0);
  EXPECT_TRUE(index("novel", "novel_title_published"));
}

TEST_P(SyncDbLive, VerbosePrintsEveryStatementIndented) {
  use<fx::Writer, fx::Novel, fx::Genre>();
  const std::string out = sync({"-force", "-v"});
  // The expected text is put together from the generators' own statements. The test therefore
  // fixes layout and order, while the SQL itself is tried by the runs against the servers.
  auto drops = getDbDropSQL(*live_.al());
  auto made = getDbCreateSQL(*live_.al());
  ASSERT_TRUE(drops && made);
  // Written separately from the command's own helper, so that a change there shows up here: "a\nb"
  // becomes "    a\n    b".
  auto indented = [](const std::string& s) {
    std::string r = "    ";
    for (char c : s) r += c == '\n' ? std::string("\n    ") : std::string(1, c);
    return r;
  };
  std::string want;
  for (size_t i = 0; i < made->models.size(); ++i) {
    // A drop is followed by an empty line of its own, whereas a created table gets one only after
    // its last index.
    want += "drop table `" + made->models[i]->table + "`\n    " + (*drops)[i] + "\n\n";
  }
  for (size_t i = 0; i < made->models.size(); ++i) {
    want += "create table `" + made->models[i]->table + "` \n" + indented(made->tables[i]) + "\n";
    if (auto it = made->indexes.find(made->models[i]->table); it != made->indexes.end()) {
      for (const dbIndex& idx : it->second) want += indented(idx.SQL) + "\n";
    }
    want += "\n";
  }
  // The tables do not exist yet when -force runs, so the match also shows that dropping a missing
  // table prints no error.
  EXPECT_EQ(out, want);
}

// A view in place of the "novel" table: the catalogue lists base tables only, CREATE TABLE IF NOT
// EXISTS passes over the view, and its two indexes fail.
TEST_P(SyncDbLive, FailuresArePrintedAndTheRestRunsOrTheFirstIsReturned) {
  use<fx::Writer, fx::Novel, fx::Genre>();
  exec("CREATE VIEW " + q("novel") + " AS SELECT 1 AS " + q("id"));
  cx_common::Status st;
  // The CREATE TABLE for novel passes over the view and its first index fails, which ends the run.
  // The error is returned rather than printed, so the text stops after the novel line.
  const std::string stopped = sync({}, true, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(stopped, "create table `writer` \ncreate table `novel` \n");
  EXPECT_EQ(tables().count("genre"), 0u);

  // The same database again without rtOnError: writer now exists, novel is still not listed as a
  // table and is tried once more, and the status is OK although both indexes fail.
  const std::string out = sync({}, false, &st);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(progressLines(out),
            (std::vector<std::string>{"table `writer` already exists, skip", "create table `novel` ",
                                      "create table `genre` ", "create table `novel_genres` "}))
      << out;
  // Both index failures are printed, four blanks in, where they happened.
  const size_t novel = out.find("create table `novel` \n"), genre = out.find("create table `genre` \n");
  ASSERT_NE(novel, std::string::npos);
  ASSERT_NE(genre, std::string::npos);
  // The part from the novel line up to the genre line, which holds just that line and the two
  // index errors.
  const std::string failures = out.substr(novel, genre - novel);
  EXPECT_EQ(failures.substr(std::string("create table `novel` \n").size(), 4), "    ") << out;
  // At least three line breaks: the novel line and one for each error. A server's message may
  // itself span several lines, so more are allowed.
  EXPECT_GE(std::count(failures.begin(), failures.end(), '\n'), 3) << out;
  EXPECT_EQ(tables().count("novel_genres"), 1u);
}

// A model set that cannot be generated is refused before anything is dropped.
TEST_P(SyncDbLive, NothingIsDroppedWhenTheModelsCannotBeGenerated) {
  const std::string intType = GetParam().intType;
  // A table with one row that -force would drop; the row count of 1 below proves that no drop ran.
  exec("CREATE TABLE " + q("writer") + " (" + q("id") + " " + intType + " NOT NULL PRIMARY KEY)");
  exec("INSERT INTO " + q("writer") + " (" + q("id") + ") VALUES (1)");
  cx_common::Status st;
  // No model at all.
  EXPECT_EQ(sync({"-force"}, false, &st), "");
  // rtOnError is off, yet the error comes back: it governs failures during the run, not a model
  // set that yields no SQL.
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoModel));
  EXPECT_EQ(count("writer"), 1);
  // A unique set naming a missing column.
  use<fx::Writer, fx::BadUnique>();
  // Nothing is printed even with -v, because the creation SQL is generated before the first
  // progress line.
  EXPECT_EQ(sync({"-force", "-v"}, false, &st), "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("cannot found column `nosuch`"), std::string::npos) << st.error().Text();
  EXPECT_EQ(count("writer"), 1);
}

TEST_P(SyncDbLive, ParseResetsTheFlagsAndNoInfoKeepsQuiet) {
  use<fx::Writer>();
  // One command is parsed twice here, which sync() cannot show because it makes a new command each
  // time.
  commandSyncDb cmd;
  std::ostringstream out;
  cmd.SetOutput(out);
  auto parsed = cmd.Parse({"-db", live_.al()->Name, "-force", "-v"});
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_TRUE(cmd.force && cmd.verbose);
  EXPECT_EQ(cmd.al, live_.al());
  // The flag and its value in one word, the other accepted form. Leaving out -force and -v has to
  // switch both off again.
  parsed = cmd.Parse({"-db=" + live_.al()->Name});
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_FALSE(cmd.force || cmd.verbose);
  cmd.noInfo = true;
  ASSERT_TRUE(cmd.Run());
  // Without progress lines and without -v, only a failure could print anything, so empty output
  // also means that every statement went through.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(tables().count("writer"), 1u);
}

// Every kind of column is one the server takes, and a default holding a quote and a backslash
// reads back as written.
TEST_P(SyncDbLive, EveryKindOfColumnIsCreatedAndAQuotedDefaultReadsBack) {
  use<fx::Gadget>();
  // One unindented line and nothing else: the server accepted every column type and the index.
  EXPECT_EQ(sync({}), "create table `gadget` \n");
  EXPECT_TRUE(index("gadget", "gadget_i64"));
  // Only these four columns are given values; the ones read back below are filled by their
  // defaults.
  exec("INSERT INTO " + q("gadget") + " (" + q("body") + ", " + q("at") + ", " + q("day") + ", " + q("stamp") +
       ") VALUES ('b', '10:11:12', '2021-03-04', '2021-03-04 05:06:07')");
  sqldb::Value motto, i32, lit, j;
  ASSERT_TRUE(live_.db()
                  .QueryRow("SELECT " + q("motto") + ", " + q("i32") + ", " + q("lit") + ", " + q("j") + " FROM " +
                            q("gadget"))
                  .Scan({&motto, &i32, &lit, &j}));
  // The C++ literal stands for a single backslash. Quote and backslash both need care inside an
  // SQL string, so this shows that the default was escaped correctly for each server.
  EXPECT_EQ(catalogueText(motto), "it's a \\ thing");
  EXPECT_EQ(catalogueText(i32), "7");
  EXPECT_EQ(catalogueText(j), "{}");
  // Read as a truth value instead of compared as text, because databases may spell a true value
  // differently.
  EXPECT_TRUE(StrTo(catalogueText(lit)).Bool().value_or(false)) << catalogueText(lit);
}

// The database's name becomes the test's suffix, so a failure shows which server it came from.
// GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, SyncDbLive, ::testing::ValuesIn(kLiveDatabases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavesk::components::yelt::syncdb_live_cases
