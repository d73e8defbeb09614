/*
 * Tests the server's start-up input and its database helpers without a server or a database. The
 * option tests pass argument lists through parseServerOptions and check the fields it fills, then
 * check the layout of the usage text. The database tests call plain functions that format sizes
 * and numbers, mask passwords in URLs, check table prefixes and rewrite the schema for PostgreSQL.
 */
#include <gtest/gtest.h>

#include "server/cluster_server.h"
#include "server/database_odbc.h"
#include "server/server_database.h"
#include "server/server_options.h"

namespace {

// Puts a program path first, as in argv, because the parser stores the first argument as
// program_path. The list is taken by value so that it can be extended here.
bool parse(std::vector<std::string> arguments, CommandLineParams& params) {
    arguments.insert(arguments.begin(), "/opt/corvantis/corvantis-server");
    return parseServerOptions(arguments, params);
}

}  // namespace

TEST(ServerOptions, ParsesTheCommandLine) {
    CommandLineParams params;
    // The three host options feed one list, in which the second "a" is dropped. The unknown
    // --bogus is passed over and parsing goes on. --database and --no-database are both recorded;
    // the parser does not choose between them.
    ASSERT_TRUE(parse({"--host", "a", "--control", "a", "--dispatch", "b", "--bogus", "--database", "x",
                       "--no-database", "--table-prefix", "--verbose", "--fail-on-error", "e1", "--fail-on-error", "e2",
                       "--worker-limit", "3", "--resume-workers", "-dumpbuild"},
                      params));
    EXPECT_EQ(params.program_path, "/opt/corvantis/corvantis-server");
    EXPECT_EQ(params.hosts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(params.database_url, "x");
    EXPECT_TRUE(params.no_database);
    // A value is taken whatever it looks like.
    EXPECT_EQ(params.table_prefix, "--verbose");
    EXPECT_FALSE(params.verbose);
    EXPECT_EQ(params.fail_on_error, (std::set<std::string>{"e1", "e2"}));
    EXPECT_EQ(params.default_worker_limit, 3);
    EXPECT_TRUE(params.resume_workers);
    EXPECT_TRUE(params.dump_build);
}

TEST(ServerOptions, SchedulingModesAndUsageRequests) {
    // Besides the two names a number is taken as it is, and text that is neither gives 0.
    const std::pair<const char*, int> modes[] = {{"parallel", 1}, {"sequential", 2}, {"7", 7}, {"fast", 0}};
    for (const auto& [text, mode] : modes) {
        CommandLineParams params;
        ASSERT_TRUE(parse({"--scheduling", text}, params));
        EXPECT_EQ(params.scheduling_mode, mode) << text;
    }
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"--email"}, {"-h"}, {"--help", "--version"}, {"--host", "a", "--database"}}) {
        // False stands for help requests as well as for a command line that ends before an
        // option's value, as --database does here. A complete --host before it does not rescue the
        // line.
        CommandLineParams params;
        EXPECT_FALSE(parse(usage, params)) << usage.front();
    }
}

TEST(ServerOptions, UsageTextColumns) {
    std::ostringstream out;
    printUsage(out);
    const std::string text = out.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), "Tavisol Corvantis Server version 2.3.2 build 22956 (64 bit)");
    std::istringstream lines(text);
    std::string line;
    int options = 0;
    while (std::getline(lines, line))
        if (line.rfind("       -", 0) == 0) {
            ++options;
            // Descriptions start at index 45 with a space before them, so an option and its
            // argument must end by index 43.
            EXPECT_NE(line[45], ' ') << line;
            EXPECT_EQ(line[44], ' ') << line;
        }
    // A new option with its own usage line changes this count.
    EXPECT_EQ(options, 16);
}

TEST(ServerDatabase, SizesUrlsPrefixesAndNumbers) {
    // The unit changes only above 1024: 2048 becomes 2.0KB, while exactly 1024 stays in bytes.
    // Size 0 gives no text at all.
    EXPECT_EQ(network::describeDatabaseSize(2048), "Current database size: 2.0KB");
    EXPECT_EQ(network::describeDatabaseSize(1024), "Current database size: 1024B");
    EXPECT_EQ(network::describeDatabaseSize(3145728), "Current database size: 3.0MB");
    EXPECT_EQ(network::describeDatabaseSize(0), "");

    // Only the password value is masked. The key matches in either letter case and keeps its
    // spelling, and a value in braces counts as one piece, so the semicolon in {a;b} does not end
    // it.
    EXPECT_EQ(network::printableDatabaseUrl("odbc://Driver={PostgreSQL Unicode};Server=/tmp;UID=u;PWD=s3cret;Port=1"),
              "odbc://Driver={PostgreSQL Unicode};Server=/tmp;UID=u;PWD=***;Port=1");
    EXPECT_EQ(network::printableDatabaseUrl("odbc://DSN=x;pwd={a;b}"), "odbc://DSN=x;pwd=***");
    EXPECT_EQ(network::printableDatabaseUrl("sqlite:///tmp/a.db"), "sqlite:///tmp/a.db");

    EXPECT_TRUE(network::isValidTablePrefix(""));
    EXPECT_TRUE(network::isValidTablePrefix("srv_2_"));
    // A prefix becomes part of table names, which SQL cannot take as bound parameters, so
    // characters that could end or split a name are refused.
    for (const char* bad : {"x;DROP TABLE batches;--", "a b", "a'b", "a.b"})
        EXPECT_FALSE(network::isValidTablePrefix(bad)) << bad;
    // Servers with different prefixes use different tables and must not block each other with one
    // lock.
    EXPECT_NE(network::databaseLockKey(""), network::databaseLockKey("other_"));

    EXPECT_EQ(network::formatOdbcDouble(0.5), "0.5");
    EXPECT_EQ(network::formatOdbcDouble(1e6), "1000000");
    EXPECT_EQ(network::formatOdbcDouble(0.1), "0.1");
    // The text must read back as exactly the same double, while 0.1 still prints as short as it
    // was written.
    EXPECT_EQ(std::stod(network::formatOdbcDouble(1734567890.123)), 1734567890.123);
    EXPECT_EQ(network::DatabaseBackendOdbc::kindOfName("PostgreSQL"), 4);
    // The name is compared with its exact letter case; an unknown one gives 0.
    EXPECT_EQ(network::DatabaseBackendOdbc::kindOfName("postgresql"), 0);
}

TEST(ServerDatabase, PostgresDialectOfTheSchema) {
    // Each column covers one rule. Type words are replaced only as whole words, so "doubled"
    // stays, and an existing DOUBLE PRECISION gets no second PRECISION. Quoted text and quoted
    // names are left alone. The columns named blob and integer keep their names while the types
    // after them become BYTEA and BIGINT.
    const std::string create =
        "CREATE TABLE IF NOT EXISTS p_logs (log_id INTEGER NOT NULL PRIMARY KEY, doubled DOUBLE, exact DOUBLE "
        "PRECISION, flag BOOLEAN NOT NULL, content BLOB, note VARCHAR(80) DEFAULT 'a BLOB of INTEGER', \"BLOB\" TEXT, blob BLOB, integer INTEGER)";
    EXPECT_EQ(network::translateDdl(create, network::DatabaseBackend::PostgreSql),
              "CREATE TABLE IF NOT EXISTS p_logs (log_id BIGINT NOT NULL PRIMARY KEY, doubled DOUBLE PRECISION, exact "
              "DOUBLE PRECISION, flag BIGINT NOT NULL, content BYTEA, note VARCHAR(80) DEFAULT 'a BLOB of INTEGER', "
              "\"BLOB\" TEXT, blob BYTEA, integer BIGINT)");
    EXPECT_EQ(network::translateDdl(create, network::DatabaseBackend::MySql), create);
    // Statements other than table definitions must pass through unchanged, even with a type word
    // as a column name.
    const std::string insert = "INSERT INTO t (blob) VALUES (?)";
    EXPECT_EQ(network::translateDdl(insert, network::DatabaseBackend::PostgreSql), insert);
}
