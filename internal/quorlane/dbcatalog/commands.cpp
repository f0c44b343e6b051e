// Credential commands run inside a database's container. Every credential and
// every statement that holds one goes on the command's standard input; the
// command line holds only program names, flags and identifiers. Values are
// interpolated unescaped, so each builder first re-checks them: identifiers
// against the identifier pattern, credentials against the generator's
// alphabet.
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "internal/quorlane/dbcatalog/builder.h"
#include "internal/shared/text/base64.h"
#include "internal/shared/text/ids.h"
#include "internal/shared/text/timefmt.h"

namespace vl::dbcatalog {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// The pattern admits 1 to 63 letters, digits and underscores, so a value that passes cannot end
// the quotes or the shell word it is placed in. An empty name is refused.
Status checkIdentifier(std::string_view s) {
  if (!MatchesIdentifierPattern(s)) return Failf("refusing an unsafe identifier in a command");
  return Ok();
}
// The database name may be empty for engines without one.
Status checkDatabase(std::string_view s) {
  if (s.empty()) return Ok();
  return checkIdentifier(s);
}
// The message leaves the value out, since an error text may be logged or shown and must not carry
// a credential.
Status checkSecret(std::string_view s) {
  if (!IsGeneratedSecret(s)) return Failf("refusing an unsafe credential in a command");
  return Ok();
}

// Setting bit 0x20 turns an ASCII capital into its small letter: 'R' is 0x52 and becomes 0x72,
// 'r'. No other character gives the same result, so exactly the spellings of "root" match.
bool isRoot(std::string_view u) {
  return u.size() == 4 && (u[0] | 0x20) == 'r' && (u[1] | 0x20) == 'o' && (u[2] | 0x20) == 'o' &&
         (u[3] | 0x20) == 't';
}

// The fraction is cut off, not rounded, so an expiry is never written later than asked.
// 1'800'000'000 seconds give 2027-01-15T08:00:00Z.
std::string utcSeconds(SysTime t) {
  return FormatRFC3339Seconds(std::chrono::floor<std::chrono::seconds>(t));
}

// ---- PostgreSQL: psql over the container's local socket, statements on stdin.

Command psql(const CommandContext& c, std::string statements) {
  // ON_ERROR_STOP makes psql end with a failure status at the first failing statement; by default
  // it would go on and report success. -X skips the startup files, whose settings could change the
  // outcome, and "-f -" reads the statements from standard input.
  return {
      {"psql", "-v", "ON_ERROR_STOP=1", "-X", "-q", "-U", c.Username, "-d", c.Database, "-f", "-"},
      std::move(statements)};
}

CommandSet makePostgres() {
  CommandSet s;
  // Normalize refuses administrator names with this prefix in any letter case, because PostgreSQL
  // keeps it for its own roles.
  s.reservedPrefix = "pg_";
  // The statement holds the verifier and not the password. The verifier consists of Base64 text,
  // "$", ":" and "-", so it cannot end the quoted literal. The current password is not needed, as
  // the local socket lets the administrator in.
  s.rotate = [](const CommandContext& c) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkDatabase(c.Database); !st) return Fail(st.error());
    if (auto st = checkSecret(c.NewPassword); !st) return Fail(st.error());
    auto verifier = PostgresPasswordVerifier(c.NewPassword);
    if (!verifier) return Fail(verifier.error());
    return psql(c, fmt::format("ALTER ROLE \"{}\" WITH PASSWORD '{}';\n", c.Username, *verifier));
  };
  // The new login's name is not checked again here: CreateTemporaryUserCommand has done so before
  // it calls this. PostgreSQL itself refuses the password after the VALID UNTIL time.
  s.createTemp = [](const CommandContext& c, std::string_view user, std::string_view pw,
                    SysTime exp) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkDatabase(c.Database); !st) return Fail(st.error());
    if (auto st = checkSecret(pw); !st) return Fail(st.error());
    auto verifier = PostgresPasswordVerifier(pw);
    if (!verifier) return Fail(verifier.error());
    // CONNECT of its own: managed users' permissions take the default one
    // away from PUBLIC on every database.
    return psql(c, fmt::format("CREATE ROLE \"{0}\" LOGIN PASSWORD '{1}' VALID UNTIL '{2}';\n"
                               "GRANT pg_read_all_data TO \"{0}\";\n"
                               "GRANT CONNECT ON DATABASE \"{3}\" TO \"{0}\";\n",
                               user, *verifier, utcSeconds(exp), c.Database));
  };
  // Open sessions are ended first. The REVOKE stands in a block that tests for the role, because
  // it fails on a missing one, and ON_ERROR_STOP would then make a repeated drop end in an error
  // instead of doing nothing.
  s.dropTemp = [](const CommandContext& c, std::string_view user) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkDatabase(c.Database); !st) return Fail(st.error());
    // The login's own CONNECT goes first: a role that holds a privilege
    // cannot be dropped.
    return psql(c, fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                               "usename = '{0}';\nDO $vl$BEGIN IF EXISTS (SELECT 1 FROM pg_roles "
                               "WHERE rolname = '{0}') THEN REVOKE CONNECT ON DATABASE \"{1}\" "
                               "FROM \"{0}\"; END IF; END$vl$;\nDROP ROLE IF EXISTS \"{0}\";\n",
                               user, c.Database));
  };
  return s;
}

// ---- MySQL and MariaDB: as root, whose password the administrator shares;
// the client reads it from MYSQL_PWD, set from the first input line.

CommandSet makeMySQL(std::string f) {
  // The parameter is the name of the client program and becomes part of a shell script, so it must
  // be a fixed word, as mysqlCommands passes it. The functions below keep their own copy because
  // they outlive this call.
  CommandSet s;
  s.reservedUsernames = {"mysql.sys", "mysql.session", "mysql.infoschema", "mariadb.sys"};
  // The shell's read takes just the first line, and the client started by exec inherits the rest
  // as its statements. "IFS=" and -r keep the line as it is, without trimming blanks or
  // interpreting backslashes.
  auto run = [f](const CommandContext& c, std::string statements) -> Command {
    return {{"sh", "-c", "IFS= read -r MYSQL_PWD; export MYSQL_PWD; exec " + f + " -uroot"},
            c.Password + "\n" + statements + "\n"};
  };
  s.rotate = [run](const CommandContext& c) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    if (auto st = checkSecret(c.NewPassword); !st) return Fail(st.error());
    // Both root accounts are changed, and IF EXISTS lets a server that has only one of them pass.
    // The session is already logged in, so the statements after the first still run although the
    // password has changed.
    std::string sql = fmt::format(
        "ALTER USER IF EXISTS 'root'@'localhost' IDENTIFIED BY '{0}'; ALTER USER IF EXISTS "
        "'root'@'%' IDENTIFIED BY '{0}';",
        c.NewPassword);
    // For root the two statements above are enough; any other administrator has a login of its own
    // that must follow.
    if (!isRoot(c.Username))
      sql += fmt::format(" ALTER USER IF EXISTS '{}'@'%' IDENTIFIED BY '{}';", c.Username,
                         c.NewPassword);
    return run(c, sql);
  };
  s.createTemp = [run](const CommandContext& c, std::string_view user, std::string_view pw,
                       SysTime) -> Result<Command> {
    if (auto st = checkDatabase(c.Database); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    if (auto st = checkSecret(pw); !st) return Fail(st.error());
    // The expiry is not the database's: the scheduler drops the login.
    return run(c, fmt::format("CREATE USER '{0}'@'%' IDENTIFIED BY '{1}'; GRANT SELECT, SHOW VIEW "
                              "ON `{2}`.* TO '{0}'@'%';",
                              user, pw, c.Database));
  };
  // The name reaches the script as $1, with "sh" filling $0. Each session of the login is killed
  // by its id, and "|| true" carries on when one has ended in the meantime. The exported password
  // serves all the client runs, whose statements may stand on the command line because they hold
  // no credential.
  s.dropTemp = [f](const CommandContext& c, std::string_view user) -> Result<Command> {
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    std::string script = "IFS= read -r MYSQL_PWD; export MYSQL_PWD\nfor id in $(" + f +
                         " -uroot -N -e \"SELECT id FROM information_schema.processlist WHERE "
                         "user = '$1'\"); do\n  " +
                         f + " -uroot -e \"KILL $id\" || true\ndone\nexec " + f +
                         " -uroot -e \"DROP USER IF EXISTS '$1'@'%'\"";
    return Command{{"sh", "-c", script, "sh", std::string(user)}, c.Password + "\n"};
  };
  return s;
}

// ---- SQL Server: sqlcmd takes the password from SQLCMDPASSWORD.

constexpr std::string_view kSqlcmdPick =
    "if [ -x /opt/mssql-tools18/bin/sqlcmd ]; then S=\"/opt/mssql-tools18/bin/sqlcmd -C\"; else "
    "S=/opt/mssql-tools/bin/sqlcmd; fi; ";

CommandSet makeMSSQL() {
  CommandSet s;
  // The username is not used, since the login is always sa. $S stands unquoted on purpose, so that
  // the shell splits it into the program and its -C flag. -b turns a failing statement into a
  // failure status, and sqlcmd runs the batch only when it meets the GO line.
  s.rotate = [](const CommandContext& c) -> Result<Command> {
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    if (auto st = checkSecret(c.NewPassword); !st) return Fail(st.error());
    return Command{
        {"sh", "-c",
         std::string(kSqlcmdPick) +
             "IFS= read -r SQLCMDPASSWORD; export SQLCMDPASSWORD; exec $S -b -S localhost -U sa"},
        fmt::format("{0}\nALTER LOGIN [sa] WITH PASSWORD = '{1}' OLD_PASSWORD = '{0}'\nGO\n",
                    c.Password, c.NewPassword)};
  };
  return s;
}

// ---- CockroachDB: as root with the node's certificates; no password needed.

CommandSet makeCockroach() {
  CommandSet s;
  // Normalize refuses these as administrator names in any letter case, so the rotation, which
  // itself logs in as root, does not change root's own password.
  s.reservedUsernames = {"root", "admin", "public", "node"};
  // The certificates authenticate the session, so the current password is neither needed nor
  // checked. The new one stands in the statement as clear text, unlike for PostgreSQL, but still
  // only on standard input.
  s.rotate = [](const CommandContext& c) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkSecret(c.NewPassword); !st) return Fail(st.error());
    return Command{
        {"cockroach", "sql", "--certs-dir=/cockroach/certs", "--host=127.0.0.1:26257",
         "--user=root"},
        fmt::format("ALTER USER \"{}\" WITH PASSWORD '{}';\n", c.Username, c.NewPassword)};
  };
  return s;
}

// ---- MongoDB: mongosh without a connection reads its script on stdin and
// authenticates there.

Command mongo(const CommandContext& c, const std::string& action) {
  // The action is a call without its object: dropUser("tmp_abc") becomes
  // admin.dropUser("tmp_abc"). The catch ends the shell with status 1, so a failed login or action
  // makes the whole command fail. Doubled braces are how the formatter writes single ones.
  return {{"mongosh", "--quiet", "--nodb"},
          fmt::format("try {{\n  const admin = connect(\"mongodb://127.0.0.1:27017/admin\");\n"
                      "  admin.auth(\"{}\", \"{}\");\n  admin.{};\n}} catch (e) {{\n"
                      "  print(e.message);\n  quit(1);\n}}\n",
                      c.Username, c.Password, action)};
}

CommandSet makeMongo() {
  CommandSet s;
  s.reservedUsernames = {"__system"};
  // The script logs in with the current password and then sets the new one, so both are needed and
  // both are checked.
  s.rotate = [](const CommandContext& c) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    if (auto st = checkSecret(c.NewPassword); !st) return Fail(st.error());
    return mongo(c, fmt::format("changeUserPassword(\"{}\", \"{}\")", c.Username, c.NewPassword));
  };
  // The login is created in the admin database, which is where the connection string's authSource
  // looks for it, but may read only the given database. The expiry parameter has no name because
  // the statement cannot carry it.
  s.createTemp = [](const CommandContext& c, std::string_view user, std::string_view pw,
                    SysTime) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkDatabase(c.Database); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    if (auto st = checkSecret(pw); !st) return Fail(st.error());
    return mongo(c, fmt::format("createUser({{user: \"{}\", pwd: \"{}\", roles: [{{role: "
                                "\"read\", db: \"{}\"}}]}})",
                                user, pw, c.Database));
  };
  s.dropTemp = [](const CommandContext& c, std::string_view user) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    return mongo(c, fmt::format("dropUser(\"{}\")", user));
  };
  return s;
}

// ---- CouchDB: curl reads its credentials and body from a config on stdin.

CommandSet makeCouch() {
  CommandSet s;
  // The username needs no escaping in the URL because the identifier pattern admits no special
  // characters. The body must be a JSON string, so its quotes are escaped inside the config's own:
  // the server receives "new" with the quotes. -f turns an HTTP error status into a failing exit.
  s.rotate = [](const CommandContext& c) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    if (auto st = checkSecret(c.NewPassword); !st) return Fail(st.error());
    return Command{{"curl", "-fsS", "-K", "-", "-X", "PUT",
                    "http://127.0.0.1:5984/_node/_local/_config/admins/" + c.Username, "-H",
                    "Content-Type: application/json"},
                   fmt::format("user = \"{}:{}\"\ndata = \"\\\"{}\\\"\"\n", c.Username, c.Password,
                               c.NewPassword)};
  };
  return s;
}

// ---- ClickHouse: the client takes the password from CLICKHOUSE_PASSWORD.

Command clickhouse(const CommandContext& c, std::string statements) {
  // The username travels as $1 and not inside the script text. --multiquery lets one input hold
  // several statements, which both callers send.
  return {{"sh", "-c",
           "IFS= read -r CLICKHOUSE_PASSWORD; export CLICKHOUSE_PASSWORD; exec clickhouse-client "
           "--user \"$1\" --multiquery",
           "sh", c.Username},
          c.Password + "\n" + statements + "\n"};
}

CommandSet makeClickHouse() {
  // No rotate function is set, so RotateCommand answers ErrNotSupported for an engine that uses
  // this set.
  CommandSet s;
  s.reservedUsernames = {"default"};
  s.createTemp = [](const CommandContext& c, std::string_view user, std::string_view pw,
                    SysTime exp) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkDatabase(c.Database); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    if (auto st = checkSecret(pw); !st) return Fail(st.error());
    // A system-clock time is formatted as UTC, here with a space and without a zone mark:
    // 1'800'000'000 seconds give 2027-01-15 08:00:00.
    auto when = fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(exp));
    return clickhouse(c, fmt::format("CREATE USER {0} IDENTIFIED WITH sha256_password BY '{1}' "
                                     "VALID UNTIL '{2}'; GRANT SELECT ON {3}.* TO {0}",
                                     user, pw, when, c.Database));
  };
  // ASYNC does not wait for the running queries to stop, so the drop follows at once. IF EXISTS
  // makes a repeated call succeed.
  s.dropTemp = [](const CommandContext& c, std::string_view user) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Password); !st) return Fail(st.error());
    return clickhouse(
        c, fmt::format("KILL QUERY WHERE user = '{0}' ASYNC; DROP USER IF EXISTS {0}", user));
  };
  return s;
}

// ---- InfluxDB: the CLI takes the new password only on its command line (or
// from a terminal), so the change goes to the server's API with curl, which
// reads its headers and body from a config on stdin; the CLI, with the token
// from INFLUX_TOKEN, only looks up the user's id.

constexpr std::string_view kInfluxRotate =
    R"SH(IFS= read -r INFLUX_TOKEN; IFS= read -r P; export INFLUX_TOKEN
id=$(influx user list --name "$1" --hide-headers </dev/null | { read -r id rest; printf '%s' "$id"; })
[ -n "$id" ] || { echo "no InfluxDB user $1" >&2; exit 1; }
printf 'header = "Authorization: Token %s"\ndata = "{\\"password\\":\\"%s\\"}"\n' "$INFLUX_TOKEN" "$P" |
  exec curl -fsS -K - -X POST -H 'Content-Type: application/json' "http://127.0.0.1:8086/api/v2/users/$id/password")SH";

CommandSet makeInflux() {
  CommandSet s;
  // Token first, then password: the script reads the two lines in that order. The token authorizes
  // both the lookup and the change, so the current password plays no part. If no user has this
  // name, the id stays empty and the script exits with 1 before it sends anything.
  s.rotate = [](const CommandContext& c) -> Result<Command> {
    if (auto st = checkIdentifier(c.Username); !st) return Fail(st.error());
    if (auto st = checkSecret(c.NewPassword); !st) return Fail(st.error());
    if (auto st = checkSecret(c.Token); !st) return Fail(st.error());
    return Command{{"sh", "-c", std::string(kInfluxRotate), "sh", c.Username},
                   c.Token + "\n" + c.NewPassword + "\n"};
  };
  return s;
}

}  // namespace

// The set is built on the first call, which the language makes safe between threads, and then
// lives as long as the program. Engines can therefore keep the bare pointer, and every call
// returns the same address.
const CommandSet* postgresCommands() {
  static const CommandSet s = makePostgres();
  return &s;
}
// Each flavour has its own set because the client program's name is built into its scripts. Any
// value other than "mariadb" gets the mysql one.
const CommandSet* mysqlCommands(std::string_view flavour) {
  static const CommandSet mysql = makeMySQL("mysql");
  static const CommandSet maria = makeMySQL("mariadb");
  return flavour == "mariadb" ? &maria : &mysql;
}
const CommandSet* mssqlCommands() {
  static const CommandSet s = makeMSSQL();
  return &s;
}
const CommandSet* cockroachCommands() {
  static const CommandSet s = makeCockroach();
  return &s;
}
const CommandSet* mongoCommands() {
  static const CommandSet s = makeMongo();
  return &s;
}
const CommandSet* couchCommands() {
  static const CommandSet s = makeCouch();
  return &s;
}
const CommandSet* clickhouseCommands() {
  static const CommandSet s = makeClickHouse();
  return &s;
}
const CommandSet* influxCommands() {
  static const CommandSet s = makeInflux();
  return &s;
}

Result<Command> Engine::RotateCommand(const CommandContext& c) const {
  // An engine that rotates by "redeploy" or not at all is refused here even if its set has a
  // rotate function. ErrNotSupported lets the caller tell this from a builder's refusal of a
  // value.
  if (Rotation != "exec" || !commands || !commands->rotate) return Fail(ErrNotSupported);
  return commands->rotate(c);
}

Result<Command> Engine::CreateTemporaryUserCommand(const CommandContext& c,
                                                   std::string_view username,
                                                   std::string_view password,
                                                   SysTime expires) const {
  if (!TemporaryUsers || !commands || !commands->createTemp) return Fail(ErrNotSupported);
  // This is the one check of the new login's name; the builders put it into their statements as it
  // comes.
  if (!MatchesIdentifierPattern(username)) return Failf("invalid temporary username");
  return commands->createTemp(c, username, password, expires);
}

Result<Command> Engine::DropTemporaryUserCommand(const CommandContext& c,
                                                 std::string_view username) const {
  if (!TemporaryUsers || !commands || !commands->dropTemp) return Fail(ErrNotSupported);
  // Repeated here because a drop is a call of its own, and its builders rely on the check in the
  // same way.
  if (!MatchesIdentifierPattern(username)) return Failf("invalid temporary username");
  return commands->dropTemp(c, username);
}

// Follows SCRAM: the salted password comes from PBKDF2, and both keys are derived from it by HMAC.
// The password's bytes are used as they are, without Unicode normalization, which changes nothing
// for letters and digits. The same password, salt and iterations give the same text.
std::string PostgresPasswordVerifierWithSalt(std::string_view password, std::string_view salt,
                                             int iterations) {
  unsigned char salted[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof salted, salted);
  // The result is raw bytes and may contain zeros, so the string is built with its length and not
  // as a C string.
  auto hmac = [&](std::string_view msg) {
    unsigned char out[32];
    unsigned int len = sizeof out;
    HMAC(EVP_sha256(), salted, sizeof salted, reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
  };
  std::string client_key = hmac("Client Key");
  // Only a hash of the client key goes into the verifier; the server compares it with the hash of
  // what a client proves at login.
  std::string stored_key = Sha256(client_key);
  std::string server_key = hmac("Server Key");
  // Must come after the last hmac call, which still reads the buffer. A plain memset could be
  // optimized away because nothing reads the bytes afterwards.
  OPENSSL_cleanse(salted, sizeof salted);
  return fmt::format("SCRAM-SHA-256${}:{}${}:{}", iterations, Base64Encode(salt),
                     Base64Encode(stored_key), Base64Encode(server_key));
}

Result<std::string> PostgresPasswordVerifier(std::string_view password) {
  // If the system gives no random bytes, the error goes back to the caller and no verifier is
  // made.
  auto salt = TryRandomBytes(16);
  if (!salt) return Fail(salt.error());
  return PostgresPasswordVerifierWithSalt(password, *salt);
}

}  // namespace vl::dbcatalog
