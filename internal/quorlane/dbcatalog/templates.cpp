// The engines' Compose templates. Credentials stand in the text only as
// "${VAR}" references; inside commands and health tests the container's shell
// reads them from its environment ("$$VAR"), and client programs take them
// from their own variables, so no credential stands on a command line.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/quorlane/dbcatalog/builder.h"

namespace vl::dbcatalog {
namespace {

// Rounds toward zero, so 1.9 gives 1 and 0.5 gives 0. Callers that need at least one thread raise
// that 0 to 1 themselves.
int64_t trunc64(double v) {
  return static_cast<int64_t>(std::trunc(v));
}

// An exact, case-sensitive match: any other profile, the empty one included, gets the
// non-production settings.
bool prod(const Builder& b) {
  return b.opts.Profile == "production";
}

// Changes ASCII letters only, whatever the locale. buildRedis uses it to turn "redis" into the
// variable prefix "REDIS".
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one.
bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char matters: std::tolower is undefined for a negative char,
           // which bytes above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Status buildPostgres(Builder& b) {
  const auto& o = b.opts;
  Service s;
  // Every setting needs a "-c" of its own in front. pg_stat_statements has to be preloaded at
  // server start, since it cannot begin tracking when loaded later into a session.
  s.Command = {"postgres",
               "-c",
               fmt::format("shared_buffers={}MB", b.memoryMB(32, 0.25)),
               "-c",
               fmt::format("effective_cache_size={}MB", b.memoryMB(64, 0.75)),
               "-c",
               std::string("max_connections=") + (prod(b) ? "200" : "100"),
               "-c",
               "shared_preload_libraries=pg_stat_statements",
               "-c",
               "pg_stat_statements.track=all",
               "-c",
               "track_io_timing=on"};
  if (prod(b)) {
    // The threshold is in milliseconds, so production logs each statement that runs for a second
    // or longer.
    for (const char* extra : {"log_min_duration_statement=1000", "log_checkpoints=on"}) {
      s.Command.push_back("-c");
      s.Command.push_back(extra);
    }
  }
  s.Environment = {{"POSTGRES_USER", o.Username},
                   {"POSTGRES_PASSWORD", b.adminPassword()},
                   {"POSTGRES_DB", o.DatabaseName}};
  // The image passes these arguments to initdb, which runs only on an empty data directory. A
  // changed profile therefore does not add checksums to a volume that already holds a cluster.
  if (prod(b)) s.Environment["POSTGRES_INITDB_ARGS"] = "--data-checksums";
  // pg_isready only asks whether the server accepts connections and does not log in, so the check
  // needs no password.
  s.Health = b.health(
      "30s", {"CMD-SHELL", fmt::format("pg_isready -U {} -d {}", o.Username, o.DatabaseName)});
  b.primary("db", std::move(s), {{"pgdata", b.dataPath}});
  return Ok();
}

BuildFunc buildMySQL(std::string flavour) {
  // The flavour is captured by value because the returned function runs after buildMySQL's own
  // parameter is gone.
  return [flavour](Builder& b) -> Status {
    const auto& o = b.opts;
    const bool maria = flavour == "mariadb";
    // The two images read the same settings under different prefixes, for example MARIADB_DATABASE
    // and MYSQL_DATABASE. The health checks below differ as well.
    const std::string prefix = maria ? "MARIADB" : "MYSQL";
    Service s;
    s.Command = {maria ? "mariadbd" : "mysqld",
                 fmt::format("--innodb-buffer-pool-size={}M", b.memoryMB(64, 0.5)),
                 std::string("--max-connections=") + (prod(b) ? "300" : "151")};
    auto pw = b.adminPassword();
    s.Environment = {{prefix + "_ROOT_PASSWORD", pw}, {prefix + "_DATABASE", o.DatabaseName}};
    // The image's entry script refuses to create a second account called root, so for "root",
    // "Root" or "ROOT" only the root password is set. Any other name becomes an extra user that
    // shares root's password reference.
    if (!equalsFold(o.Username, "root")) {
      s.Environment[prefix + "_USER"] = o.Username;
      s.Environment[prefix + "_PASSWORD"] = pw;
    }
    if (maria)
      s.Health = b.health("60s", {"CMD", "healthcheck.sh", "--connect", "--innodb_initialized"});
    else
      s.Health = b.health("60s", {"CMD-SHELL", "mysqladmin ping -h 127.0.0.1 --silent"});
    b.primary("db", std::move(s), {{"dbdata", b.dataPath}});
    return Ok();
  };
}

namespace {
// The client under /opt/mssql-tools18 (with -C) where it exists, else the old one.
constexpr std::string_view kSqlcmd =
    "if [ -x /opt/mssql-tools18/bin/sqlcmd ]; then S=\"/opt/mssql-tools18/bin/sqlcmd -C\"; else "
    "S=/opt/mssql-tools/bin/sqlcmd; fi; ";
}  // namespace

Status buildMSSQL(Builder& b) {
  const auto& o = b.opts;
  // Checked before anything is added to the builder, so a refused edition leaves no half-built
  // service or secret behind.
  if (prod(b) && o.Edition == "Developer")
    return Failf(
        "the Developer edition is licensed for development and testing only; choose Express, "
        "Standard or Enterprise for a production profile");
  Service s;
  // No user name or database name is passed on: the password belongs to the built-in sa login,
  // which the health check uses too.
  s.Environment = {{"ACCEPT_EULA", "Y"},
                   {"MSSQL_SA_PASSWORD", b.adminPassword()},
                   {"MSSQL_PID", o.Edition},
                   {"MSSQL_MEMORY_LIMIT_MB", std::to_string(b.memoryMB(1536, 0.8))}};
  // sqlcmd reads the password from SQLCMDPASSWORD, never from its command line.
  // "$$S" is the shell's variable: Compose would make a bare "$S" its own (and empty).
  s.Health = b.health(
      "60s", {"CMD-SHELL", std::string(kSqlcmd) +
                               "SQLCMDPASSWORD=\"$$MSSQL_SA_PASSWORD\" $$S -b -S localhost -U sa "
                               "-Q \"SELECT 1\" -o /dev/null"});
  b.primary("db", std::move(s), {{"mssqldata", b.dataPath}});
  return Ok();
}

Status buildCockroach(Builder& b) {
  const auto& o = b.opts;
  Service s;
  // The web console listens on all interfaces so that it can be reached from outside the
  // container. The two ".25" values are fractions of the memory, a quarter for the cache and a
  // quarter for SQL, one half together.
  s.Command = {"start-single-node", "--http-addr=0.0.0.0:8080", "--cache=.25",
               "--max-sql-memory=.25"};
  s.Environment = {{"COCKROACH_USER", o.Username},
                   {"COCKROACH_PASSWORD", b.adminPassword()},
                   {"COCKROACH_DATABASE", o.DatabaseName}};
  // Logs in as root with the client certificate instead of a password. The directory has to match
  // the mount point of the "crcerts" volume below, which keeps the certificates when the container
  // is recreated.
  s.Health = b.health("60s", {"CMD", "cockroach", "node", "status", "--certs-dir=/cockroach/certs",
                              "--host=127.0.0.1:26257", "--user=root"});
  b.primary("db", std::move(s), {{"crcerts", "/cockroach/certs"}, {"crdata", b.dataPath}});
  return Ok();
}

Status buildMongo(Builder& b) {
  const auto& o = b.opts;
  // M - 1024 as an integer; a quarter of a GB at least.
  const int64_t above = o.MemoryMB - 1024;
  // Half of the memory above 1 GB: 4096 MB gives 0.5 * 3072 / 1024 = 1.5, written as "1.50". At
  // 1536 MB or less, the result is 0.25 or lower, even negative below 1024, and the floor of 0.25
  // applies.
  const double cache = std::max(0.25, 0.5 * static_cast<double>(above) / 1024.0);
  Service s;
  s.Command = {"mongod", "--wiredTigerCacheSizeGB", fmt::format("{:.2f}", cache)};
  s.Environment = {{"MONGO_INITDB_ROOT_USERNAME", o.Username},
                   {"MONGO_INITDB_ROOT_PASSWORD", b.adminPassword()},
                   {"MONGO_INITDB_DATABASE", o.DatabaseName}};
  // The ping command needs no login, so the check works without credentials.
  s.Health = b.health("30s", {"CMD", "mongosh", "--quiet", "--eval", "db.adminCommand('ping').ok"});
  b.primary("db", std::move(s), {{"mongoconfig", "/data/configdb"}, {"mongodata", b.dataPath}});
  return Ok();
}

Status buildCouch(Builder& b) {
  const auto& o = b.opts;
  Service s;
  // The file lies outside the data volume and is written again at each start. "&&" keeps the
  // server from starting without it, and exec puts the entry script in the shell's place so that
  // stop signals reach the server. The doubled backslashes leave "\n" for printf to turn into line
  // ends.
  s.Command = {"sh", "-c",
               "printf '[couchdb]\\nsingle_node = true\\n' > "
               "/opt/couchdb/etc/local.d/10-single-node.ini && exec /docker-entrypoint.sh "
               "/opt/couchdb/bin/couchdb"};
  s.Environment = {{"COUCHDB_USER", o.Username}, {"COUCHDB_PASSWORD", b.adminPassword()}};
  // With -f curl exits non-zero on an HTTP error status; without it, any answer at all would count
  // as healthy.
  s.Health = b.health("30s", {"CMD-SHELL", "curl -fs http://127.0.0.1:5984/_up"});
  b.primary("db", std::move(s), {{"couchdata", b.dataPath}});
  return Ok();
}

Status buildCassandra(Builder& b) {
  const auto& o = b.opts;
  // Half the memory, kept between 1024 and 8192 MB: 4096 gives 2048, 32768 gives 16384 and is cut
  // to 8192. The new generation below is a quarter of the result, so 512 and 2048.
  const int64_t heap =
      std::clamp<int64_t>(trunc64(0.5 * static_cast<double>(o.MemoryMB)), 1024, 8192);
  Service s;
  // The seed is the first node's service name. The second node copies this environment, so it
  // contacts the first one and joins the same cluster and data centre.
  s.Environment = {{"CASSANDRA_SEEDS", "cassandra"},
                   {"CASSANDRA_ENDPOINT_SNITCH", "GossipingPropertyFileSnitch"},
                   {"CASSANDRA_DC", "dc1"},
                   {"CASSANDRA_CLUSTER_NAME", o.Name},
                   {"MAX_HEAP_SIZE", fmt::format("{}M", heap)},
                   {"HEAP_NEWSIZE", fmt::format("{}M", heap / 4)}};
  // "UN" at the start of a line means up and normal; a node that is still joining shows "UJ" and
  // does not count.
  s.Health = b.health("180s", {"CMD-SHELL", "nodetool status 2>/dev/null | grep -q '^UN'"});
  Service second;
  // Copied here because s is moved from further down. The second node is prepared in any case but
  // only added for high availability, and it waits until the first is healthy.
  second.Environment = s.Environment;
  second.Health = s.Health;
  second.DependsOn = {{"cassandra", "service_healthy"}};
  b.primary("cassandra", std::move(s), {{"cassandra1", b.dataPath}});
  if (o.HighAvailability)
    b.addService("cassandra-2", std::move(second), {{"cassandra2", b.dataPath}});
  return Ok();
}

BuildFunc buildRedis(std::string name) {
  // The name drives everything: "redis" gives redis-server, redis-cli, REDIS_PASSWORD and the
  // volumes "redisdata" and "redisreplica".
  return [name](Builder& b) -> Status {
    const std::string server = name + "-server";
    const std::string cli = name + "-cli";
    const std::string var = upper(name) + "_PASSWORD";
    const std::string maxmem = fmt::format("{}mb", b.memoryMB(32, 0.8));
    auto ref = b.secret("DB_PASSWORD", "admin", "Password", b.opts.Username);
    // The server reads the password from a configuration on standard input
    // ("-"), a here-document the shell writes: it never stands on the
    // server's command line. The shell execs the entry script, so the server
    // is the container's process 1 and gets the engine's stop signal.
    // The client takes the password from REDISCLI_AUTH.
    auto hc = b.health(
        "10s",
        {"CMD-SHELL", fmt::format("REDISCLI_AUTH=\"$${}\" {} --no-auth-warning ping | grep -q "
                                  "PONG",
                                  var, cli)});
    // Each line of config must end in a newline, or the closing EOF would not stand on a line of
    // its own and the here-document would not end there. EOF is unquoted so that the shell puts
    // the password in. With noeviction, a full server refuses writes instead of dropping keys.
    auto command = [&](std::string_view config,
                       std::string_view extra) -> std::vector<std::string> {
      return {"sh", "-c",
              fmt::format("exec docker-entrypoint.sh {} - --appendonly yes --maxmemory {} "
                          "--maxmemory-policy noeviction{} <<EOF\n{}EOF\n",
                          server, maxmem, extra, config)};
    };
    Service s;
    s.Environment = {{var, ref}};
    // In the format string only "{}" is special, so "$$" passes through unchanged. Compose reduces
    // it to "$", and the shell then expands the variable.
    s.Command = command(fmt::format("requirepass $${}\n", var), "");
    s.Health = hc;
    Service replica;
    replica.Environment = s.Environment;
    replica.Health = hc;
    replica.DependsOn = {{name, "service_healthy"}};
    // The replica's configuration carries the password twice.
    replica.Command = command(fmt::format("requirepass $${0}\nmasterauth $${0}\n", var),
                              fmt::format(" --replicaof {} 6379 --replica-read-only yes", name));
    b.primary(name, std::move(s), {{name + "data", b.dataPath}});
    if (b.opts.HighAvailability)
      b.addService(name + "-replica", std::move(replica), {{name + "replica", b.dataPath}});
    return Ok();
  };
}

Status buildMemcached(Builder& b) {
  const auto& o = b.opts;
  // Two threads for each CPU: 1.5 CPUs give 3. A quarter of a CPU gives 0.5, which truncates to 0
  // and is raised to 1.
  int64_t threads = trunc64(2 * o.CPUs);
  if (threads <= 0) threads = 1;
  Service s;
  s.Command = {"memcached",
               "-m",
               std::to_string(b.memoryMB(32, 0.9)),
               "-c",
               "4096",
               "-t",
               std::to_string(threads)};
  // No volume is attached, because memcached keeps its contents in memory only.
  b.primary("memcached", std::move(s), {});
  return Ok();
}

Status buildClickHouse(Builder& b) {
  const auto& o = b.opts;
  Service s;
  // Lets the configured user manage users and grants through SQL, which ClickHouse otherwise
  // withholds from a user defined in its configuration files.
  s.Environment = {{"CLICKHOUSE_DEFAULT_ACCESS_MANAGEMENT", "1"},
                   {"CLICKHOUSE_DB", o.DatabaseName},
                   {"CLICKHOUSE_USER", o.Username},
                   {"CLICKHOUSE_PASSWORD", b.adminPassword()}};
  // clickhouse-client takes the user and password from CLICKHOUSE_USER and
  // CLICKHOUSE_PASSWORD, which the container's environment already holds.
  s.Health = b.health("30s", {"CMD-SHELL", "clickhouse-client -q \"SELECT 1\""});
  b.primary("clickhouse", std::move(s),
            {{"chdata", b.dataPath}, {"chlogs", "/var/log/clickhouse-server"}});
  return Ok();
}

Status buildGigAPI(Builder& b) {
  const auto& o = b.opts;
  int64_t threads = std::max<int64_t>(1, trunc64(o.CPUs));
  Service s;
  s.Environment = {{"GIGAPI_ROOT", b.dataPath},
                   {"GIGAPI_LAYERS_0_NAME", "default"},
                   {"GIGAPI_LAYERS_0_TYPE", "fs"},
                   {"GIGAPI_LAYERS_0_URL", "file://" + b.dataPath},
                   {"HTTP_PORT", "7971"},
                   {"HTTP_BASIC_AUTH_USERNAME", o.Username},
                   {"HTTP_BASIC_AUTH_PASSWORD", b.adminPassword()},
                   {"DUCKDB_MEM_LIMIT", fmt::format("{}MB", b.memoryMB(256, 0.75))},
                   {"DUCKDB_THREAD_LIMIT", std::to_string(threads)}};
  b.primary("gigapi", std::move(s), {{"duckdata", b.dataPath}});
  return Ok();
}

Status buildInflux(Builder& b) {
  const auto& o = b.opts;
  auto pw = b.adminPassword();
  auto token = b.secret("DB_TOKEN", "token", "Admin API token", "");
  Service s;
  // In setup mode the image creates the user, organisation, bucket and token only when the data
  // directory holds no database yet; later starts ignore these values. The organisation takes the
  // instance's name, the bucket the database name.
  s.Environment = {{"DOCKER_INFLUXDB_INIT_MODE", "setup"},
                   {"DOCKER_INFLUXDB_INIT_USERNAME", o.Username},
                   {"DOCKER_INFLUXDB_INIT_PASSWORD", pw},
                   {"DOCKER_INFLUXDB_INIT_ORG", o.Name},
                   {"DOCKER_INFLUXDB_INIT_BUCKET", o.DatabaseName},
                   {"DOCKER_INFLUXDB_INIT_ADMIN_TOKEN", token}};
  s.Health = b.health("30s", {"CMD", "influx", "ping"});
  b.primary("influxdb", std::move(s),
            {{"influxconfig", "/etc/influxdb2"}, {"influxdata", b.dataPath}});
  return Ok();
}

Status buildQdrant(Builder& b) {
  Service s;
  // A double underscore separates levels of Qdrant's configuration, so the second variable sets
  // api_key inside service.
  s.Environment = {{"QDRANT__TELEMETRY_DISABLED", "true"},
                   {"QDRANT__SERVICE__API_KEY", b.secret("DB_TOKEN", "admin", "API key", "")}};
  b.primary("qdrant", std::move(s), {{"qdrantdata", b.dataPath}});
  return Ok();
}

Status buildMilvus(Builder& b) {
  Service etcd;
  etcd.Image = "quay.io/coreos/etcd:v3.5.25";
  // Listens on all interfaces but advertises the name "etcd", which the other containers can
  // resolve. That name recurs in the addService call, in ETCD_ENDPOINTS and in DependsOn, so a new
  // name has to go into all of them.
  etcd.Command = {"etcd", "-advertise-client-urls=http://etcd:2379",
                  "-listen-client-urls=http://0.0.0.0:2379", "--data-dir=/etcd"};
  etcd.Environment = {{"ETCD_AUTO_COMPACTION_MODE", "revision"},
                      {"ETCD_AUTO_COMPACTION_RETENTION", "1000"},
                      {"ETCD_QUOTA_BACKEND_BYTES", "4294967296"},
                      {"ETCD_SNAPSHOT_COUNT", "50000"}};
  etcd.Health = b.health("30s", {"CMD", "etcdctl", "endpoint", "health"});
  etcd.Deploy = b.resourceLimits(512, 0.5);
  b.addService("etcd", std::move(etcd), {{"etcddata", "/etcd"}});

  Service minio;
  minio.Image = "minio/minio:RELEASE.2024-05-28T17-19-04Z";
  minio.Command = {"minio", "server", "/minio_data"};
  minio.Health = b.health("30s", {"CMD", "curl", "-f", "http://localhost:9000/minio/health/live"});
  minio.Deploy = b.resourceLimits(512, 0.5);
  b.addService("minio", std::move(minio), {{"miniodata", "/minio_data"}});

  Service s;
  s.Command = {"milvus", "run", "standalone"};
  s.Environment = {{"ETCD_ENDPOINTS", "etcd:2379"},
                   {"MINIO_ADDRESS", "minio:9000"},
                   {"MINIO_REGION", "us-east-1"}};
  // Milvus keeps its metadata in etcd and its data files in MinIO, so it starts only after both
  // pass their health checks.
  s.DependsOn = {{"etcd", "service_healthy"}, {"minio", "service_healthy"}};
  s.Health = b.health("90s", {"CMD", "curl", "-f", "http://localhost:9091/healthz"});
  b.primary("milvus", std::move(s), {{"milvusdata", b.dataPath}});
  return Ok();
}

Status buildWeaviate(Builder& b) {
  const auto& o = b.opts;
  Service s;
  s.Command = {"--host", "0.0.0.0", "--port", "8080", "--scheme", "http"};
  // Allowed keys and users are lists matched by position; here each has one entry, so the key acts
  // as o.Username. PERSISTENCE_DATA_PATH has to equal the volume's mount point for the data to
  // outlive the container.
  s.Environment = {
      {"AUTHENTICATION_ANONYMOUS_ACCESS_ENABLED", "false"},
      {"AUTHENTICATION_APIKEY_ENABLED", "true"},
      {"AUTHENTICATION_APIKEY_ALLOWED_KEYS", b.secret("DB_TOKEN", "admin", "API key", o.Username)},
      {"AUTHENTICATION_APIKEY_USERS", o.Username},
      {"DEFAULT_VECTORIZER_MODULE", "none"},
      {"CLUSTER_HOSTNAME", "node1"},
      {"LIMIT_RESOURCES", "true"},
      {"PERSISTENCE_DATA_PATH", b.dataPath},
      {"GOMEMLIMIT", fmt::format("{}MiB", b.memoryMB(256, 0.8))}};
  s.Health =
      b.health("30s", {"CMD-SHELL", "wget -q --spider http://localhost:8080/v1/.well-known/ready"});
  b.primary("weaviate", std::move(s), {{"weaviatedata", b.dataPath}});
  return Ok();
}

Status buildChroma(Builder& b) {
  Service s;
  // The image's own command starts the server, so telemetry is the one setting changed here.
  s.Environment = {{"ANONYMIZED_TELEMETRY", "FALSE"}};
  b.primary("chroma", std::move(s), {{"chromadata", b.dataPath}});
  return Ok();
}

}  // namespace vl::dbcatalog
