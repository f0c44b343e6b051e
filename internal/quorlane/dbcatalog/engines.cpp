// The catalog's records and their lookups.
#include <fmt/format.h>

#include "internal/quorlane/dbcatalog/builder.h"

namespace vl::dbcatalog {
namespace {

// These lists are compared by exact string in SupportsArch, so entries must use the same spelling
// as callers, such as amd64 and not x86_64. Being namespace-scope objects, they are built during
// static initialization, and makeCatalog copies them into the entries. The first call to All()
// therefore has to come after this file's statics are ready, not from another file's static
// initializer.
const std::vector<std::string> kArchA = {"amd64", "arm64", "arm"};
const std::vector<std::string> kArchB = {"amd64"};
const std::vector<std::string> kArchC = {"amd64", "arm64"};

// Shared by the Redis and Valkey entries so their wording can't drift apart. ToJSON writes
// highAvailability when the text is not empty, so the presence of this string is also what makes
// the key appear.
const std::string kRedisHA =
    "Adds a replica that continuously replicates from the primary and can serve reads. There is "
    "no automatic failover (no Sentinel); promote the replica manually if the primary fails.";
// Used as the single note of both the MySQL and MariaDB entries, which also share their builder
// and command factories.
const std::string kMySQLNote =
    "The administrator gets full privileges on the named database; root shares the "
    "administrator's password and is rotated with it.";

// Builds the whole catalog in the order that All() later exposes. The designated initializers must
// follow the order in which Engine declares its members, or the code won't compile, and any member
// left out keeps its default. IDs must be unique: Get returns the first match, so a second entry
// with the same ID could not be reached through it.
std::vector<Engine> makeCatalog() {
  std::vector<Engine> c;
  // Takes the entry by value and moves it into the vector. Listing the entries in a braced vector
  // initializer instead would copy each one, strings and function objects included.
  auto add = [&](Engine e) { c.push_back(std::move(e)); };

  // The first version listed is the default, so 18 is what DefaultVersion returns. The third value
  // of a version is its own dataPath. Only 18 sets one, because its image keeps data under a
  // different directory from the earlier ones, and version() passes it on to minor tags such as
  // 18.1. This ID is also the one that version() tests before accepting minor tags, so renaming it
  // would turn that off.
  add({.ID = "postgresql",
       .Name = "PostgreSQL",
       .Category = "relational",
       .Description = "The advanced open-source relational database. Tuned shared_buffers and "
                      "effective_cache_size from the memory limit, data checksums in production.",
       .Image = "postgres",
       .Versions = {{"18", "18 (latest)", "/var/lib/postgresql"},
                    {"17", "17", ""},
                    {"16", "16", ""},
                    {"15", "15", ""}},
       .Port = {5432, "PostgreSQL"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Database name",
       .Architectures = kArchA,
       .MinMemoryMB = 256,
       .DefaultMemoryMB = 1024,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 10,
       .Rotation = "exec",
       .TemporaryUsers = true,
       .License = "PostgreSQL License (permissive open source)",
       .ConnectionScheme = "postgresql",
       .dataPath = "/var/lib/postgresql/data",
       .build = buildPostgres,
       .commands = postgresCommands()});
  // 8.4 comes before 9.7 on purpose of ordering alone: DefaultVersion takes the front element and
  // never compares numbers, so the LTS line is the default. buildMySQL and mysqlCommands are
  // called here with the flavour name and their results are stored, whereas buildPostgres is
  // stored directly.
  add({.ID = "mysql",
       .Name = "MySQL",
       .Category = "relational",
       .Description = "Oracle's widely deployed open-source relational database. InnoDB buffer "
                      "pool sized from the memory limit.",
       .Image = "mysql",
       .Versions = {{"8.4", "8.4 LTS", ""}, {"9.7", "9.7 Innovation", ""}},
       .Port = {3306, "MySQL"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Database name",
       .Architectures = kArchC,
       .MinMemoryMB = 512,
       .DefaultMemoryMB = 1024,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 10,
       .Rotation = "exec",
       .TemporaryUsers = true,
       .License = "GPLv2 (Community Edition)",
       .Notes = {kMySQLNote},
       .ConnectionScheme = "mysql",
       .dataPath = "/var/lib/mysql",
       .build = buildMySQL("mysql"),
       .commands = mysqlCommands("mysql")});
  // Goes through the same two factories as MySQL, told apart by the argument. The argument, the ID
  // and the connection scheme are separate strings that all read mariadb here, so a change to one
  // does not carry over to the others.
  add({.ID = "mariadb",
       .Name = "MariaDB",
       .Category = "relational",
       .Description = "Community-developed MySQL fork with a drop-in compatible protocol. Uses the "
                      "image's built-in healthcheck.sh.",
       .Image = "mariadb",
       .Versions = {{"11.8", "11.8 LTS", ""}, {"11.4", "11.4 LTS", ""}, {"10.11", "10.11 LTS", ""}},
       .Port = {3306, "MariaDB"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Database name",
       .Architectures = kArchC,
       .MinMemoryMB = 256,
       .DefaultMemoryMB = 1024,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 10,
       .Rotation = "exec",
       .TemporaryUsers = true,
       .License = "GPLv2",
       .Notes = {kMySQLNote},
       .ConnectionScheme = "mariadb",
       .dataPath = "/var/lib/mysql",
       .build = buildMySQL("mariadb"),
       .commands = mysqlCommands("mariadb")});
  // The default is 2022-latest since it is listed first, ahead of 2025. This is the only entry
  // that sets RequiresLicenseAcceptance and Editions, so it is the only one whose JSON has those
  // two keys. It is also the only user of the amd64-only list, which makes SupportsArch return
  // false for arm64.
  add({.ID = "mssql",
       .Name = "Microsoft SQL Server",
       .Category = "relational",
       .Description = "Microsoft's relational database on Linux. x86-64 hosts only; requires "
                      "accepting the SQL Server license terms.",
       .Image = "mcr.microsoft.com/mssql/server",
       .Versions = {{"2022-latest", "2022", ""},
                    {"2025-latest", "2025", ""},
                    {"2019-latest", "2019", ""}},
       .Port = {1433, "TDS"},
       .Auth = "password",
       .FixedUsername = "sa",
       .UsernameAllowed = true,
       .Architectures = kArchB,
       .MinMemoryMB = 2048,
       .DefaultMemoryMB = 4096,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 20,
       .Rotation = "exec",
       .License = "Proprietary (Microsoft SQL Server EULA)",
       .RequiresLicenseAcceptance = true,
       .Editions = {"Developer", "Express", "Standard", "Enterprise"},
       .Notes = {"Developer edition is free but licensed for development and testing only; "
                 "Express is free for production with size limits; Standard and Enterprise "
                 "require a license you already hold.",
                 "Images are published for x86-64 only — ARM servers (Raspberry Pi, Apple "
                 "silicon) are not supported.",
                 "Create databases after deployment (SQL Server has no create-on-start "
                 "setting)."},
       .ConnectionScheme = "sqlserver",
       .dataPath = "/var/opt/mssql",
       .build = buildMSSQL,
       .commands = mssqlCommands()});
  // Reuses the postgresql connection scheme because clients speak the PostgreSQL protocol to it,
  // but its ID differs, so version() accepts just the two tags listed. The console's container
  // port lies below the SQL port, which gives ExtraHostPorts a negative offset of 8080 - 26257 =
  // -18177.
  add({.ID = "cockroachdb",
       .Name = "CockroachDB",
       .Category = "relational",
       .Description = "Distributed, PostgreSQL-compatible SQL database. Runs as a secure single "
                      "node with auto-generated TLS certificates and a web console on port 8080.",
       .Image = "cockroachdb/cockroach",
       .Versions = {{"latest-v26.2", "v26.2", ""}, {"latest-v25.4", "v25.4", ""}},
       .Port = {26257, "SQL"},
       .ExtraPorts = {{8080, "DB Console"}},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Database name",
       .Architectures = kArchC,
       .MinMemoryMB = 1024,
       .DefaultMemoryMB = 2048,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 10,
       .Rotation = "exec",
       .License = "CockroachDB Software License (free for most uses; see "
                  "https://www.cockroachlabs.com/pricing/)",
       .Notes = {"Runs a single node. Multi-node clusters need nodes on separate servers, which "
                 "this marketplace does not orchestrate yet.",
                 "Connect with sslmode=require — the node's certificate is self-signed."},
       .ConnectionScheme = "postgresql",
       .dataPath = "/cockroach/cockroach-data",
       .build = buildCockroach,
       .commands = cockroachCommands()});
  // The mongodb scheme has its own branch in ConnectionString, which appends authSource=admin. The
  // optional database name goes into the path there and is not where the login is checked.
  add({.ID = "mongodb",
       .Name = "MongoDB",
       .Category = "nosql",
       .Description = "Document database. Root user created at first start; WiredTiger cache "
                      "sized from the memory limit.",
       .Image = "mongo",
       .Versions = {{"8.0", "8.0", ""}, {"7.0", "7.0", ""}},
       .Port = {27017, "MongoDB"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Initial database",
       .Architectures = kArchC,
       .MinMemoryMB = 512,
       .DefaultMemoryMB = 1024,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 10,
       .Rotation = "exec",
       .TemporaryUsers = true,
       .License = "Server Side Public License (SSPL)",
       .Notes = {"ARM hosts need ARMv8.2-A (Raspberry Pi 5 works; Raspberry Pi 4 does not). "
                 "x86-64 hosts need AVX."},
       .ConnectionScheme = "mongodb",
       .dataPath = "/data/db",
       .build = buildMongo,
       .commands = mongoCommands()});
  // DatabaseNameAllowed is left out because databases are made over HTTP after deployment. The
  // http scheme also means ConnectionString returns just the base URL, with no credentials in it
  // although Auth is password.
  add({.ID = "couchdb",
       .Name = "CouchDB",
       .Category = "nosql",
       .Description = "Document database with an HTTP/JSON API and multi-master replication. "
                      "Configured as a single node with system databases created automatically.",
       .Image = "couchdb",
       .Versions = {{"3.5", "3.5", ""}, {"3.4", "3.4", ""}},
       .Port = {5984, "HTTP API"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .Architectures = kArchC,
       .MinMemoryMB = 256,
       .DefaultMemoryMB = 512,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 10,
       .Rotation = "exec",
       .License = "Apache 2.0",
       .Notes = {"Databases are created through the HTTP API after deployment. The web UI is at "
                 "/_utils."},
       .ConnectionScheme = "http",
       .dataPath = "/opt/couchdb/data",
       .build = buildCouch,
       .commands = couchCommands()});
  // With Auth and Rotation both none there is no credential to change, and no commands are set.
  // The high-availability text is its own rather than the Redis one, since the second node joins
  // the cluster as a peer instead of following a primary. By that text both nodes get the chosen
  // limits, so the default of 4096 MB comes to 8192 MB for the pair.
  add({.ID = "cassandra",
       .Name = "Apache Cassandra",
       .Category = "nosql",
       .Description = "Wide-column store built for write-heavy workloads. JVM heap sized from the "
                      "memory limit.",
       .Image = "cassandra",
       .Versions = {{"5.0", "5.0", ""}, {"4.1", "4.1", ""}},
       .Port = {9042, "CQL"},
       .Auth = "none",
       .Architectures = kArchC,
       .MinMemoryMB = 2048,
       .DefaultMemoryMB = 4096,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 20,
       .HighAvailability =
           "Adds a second Cassandra node on the same server that joins the cluster, so a "
           "keyspace with replication_factor 2 survives one node process failing. Both nodes get "
           "the memory and CPU limits you choose. It does not protect against the server itself "
           "going down.",
       .Rotation = "none",
       .License = "Apache 2.0",
       .Notes = {"The official image starts with authentication disabled "
                 "(AllowAllAuthenticator) — keep access local, or enable PasswordAuthenticator "
                 "yourself before exposing it.",
                 "Create keyspaces with CQL after deployment."},
       .ConnectionScheme = "cassandra",
       .dataPath = "/var/lib/cassandra",
       .build = buildCassandra});
  // Rotation is redeploy and no commands are set, unlike the exec entries, which all supply them.
  // FixedUsername holds default, the name of the built-in Redis user.
  add({.ID = "redis",
       .Name = "Redis",
       .Category = "cache",
       .Description = "In-memory data store. Password-protected, append-only persistence, "
                      "maxmemory set from the memory limit with the noeviction policy so data is "
                      "never silently dropped.",
       .Image = "redis",
       .Versions = {{"8.8", "8.8", ""}, {"8.6", "8.6", ""}, {"7.4", "7.4 (BSD-licensed line)", ""}},
       .Port = {6379, "RESP"},
       .Auth = "password",
       .FixedUsername = "default",
       .UsernameAllowed = true,
       .Architectures = kArchA,
       .MinMemoryMB = 64,
       .DefaultMemoryMB = 512,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 5,
       .HighAvailability = kRedisHA,
       .Rotation = "redeploy",
       .License = "Redis 8: tri-licensed RSALv2 / SSPLv1 / AGPLv3. Redis 7.4: RSALv2 / SSPLv1.",
       .ConnectionScheme = "redis",
       .dataPath = "/data",
       .build = buildRedis("redis")});
  // Keeps the redis connection scheme, as Valkey speaks the same protocol and Redis clients expect
  // that prefix. The argument to buildRedis is what separates the two builds.
  add({.ID = "valkey",
       .Name = "Valkey",
       .Category = "cache",
       .Description = "Linux Foundation fork of Redis, BSD-licensed and protocol-compatible. Same "
                      "hardening as the Redis template.",
       .Image = "valkey/valkey",
       .Versions = {{"9.1", "9.1", ""}, {"9.0", "9.0", ""}, {"8.1", "8.1", ""}},
       .Port = {6379, "RESP"},
       .Auth = "password",
       .FixedUsername = "default",
       .UsernameAllowed = true,
       .Architectures = kArchA,
       .MinMemoryMB = 64,
       .DefaultMemoryMB = 512,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 5,
       .HighAvailability = kRedisHA,
       .Rotation = "redeploy",
       .License = "BSD 3-Clause",
       .ConnectionScheme = "redis",
       .dataPath = "/data",
       .build = buildRedis("valkey")});
  // The only entry that turns Persistent off. The default storage of 0 and the missing dataPath go
  // with that, and the three should be changed together.
  add({.ID = "memcached",
       .Name = "Memcached",
       .Category = "cache",
       .Description = "Simple, fast in-memory object cache. Cache size set from the memory limit. "
                      "Nothing is persisted.",
       .Image = "memcached",
       .Versions = {{"1.6", "1.6", ""}},
       .Port = {11211, "Memcached"},
       .Auth = "none",
       .Architectures = kArchA,
       .Persistent = false,
       .MinMemoryMB = 64,
       .DefaultMemoryMB = 256,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 0,
       .Rotation = "none",
       .License = "BSD 3-Clause",
       .Notes = {"Memcached has no authentication in the official image — keep access local."},
       .ConnectionScheme = "memcached",
       .build = buildMemcached});
  // The main port is HTTP, so the connection string is an http URL, while the native protocol is
  // an extra port 877 above it. Rotation is redeploy, yet commands are still set: TemporaryUsers
  // is on, and every entry with that flag supplies commands.
  add({.ID = "clickhouse",
       .Name = "ClickHouse",
       .Category = "analytics",
       .Description = "Column-oriented OLAP database for real-time analytics. HTTP interface on "
                      "the chosen port, native protocol on 9000.",
       .Image = "clickhouse/clickhouse-server",
       .Versions = {{"26.3", "26.3 LTS", ""}, {"25.8", "25.8 LTS", ""}},
       .Port = {8123, "HTTP"},
       .ExtraPorts = {{9000, "Native"}},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Database name",
       .Architectures = kArchC,
       .MinMemoryMB = 1024,
       .DefaultMemoryMB = 2048,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 20,
       .Rotation = "redeploy",
       .TemporaryUsers = true,
       .License = "Apache 2.0",
       .ConnectionScheme = "http",
       .dataPath = "/var/lib/clickhouse",
       .build = buildClickHouse,
       .commands = clickhouseCommands()});
  // The tag has a leading v and the label does not. version() compares tags exactly, so v2.0.44 is
  // found and 2.0.44 is not.
  add({.ID = "duckdb",
       .Name = "DuckDB (GigAPI)",
       .Category = "analytics",
       .Description = "DuckDB as a network service: GigAPI runs DuckDB over Parquet storage with "
                      "an HTTP query/ingest API, FlightSQL, and a query UI, protected by HTTP "
                      "basic auth.",
       .Image = "ghcr.io/gigapi/gigapi",
       .Versions = {{"v2.0.44", "2.0.44", ""}},
       .Port = {7971, "HTTP"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .Architectures = kArchC,
       .MinMemoryMB = 512,
       .DefaultMemoryMB = 2048,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 20,
       .Rotation = "redeploy",
       .License = "AGPLv3 (GigAPI); DuckDB itself is MIT",
       .Notes = {"DuckDB is an embedded engine with no server of its own; GigAPI is the "
                 "community project that serves it. GigAPI is an open beta — expect changes.",
                 "DuckDB's memory limit is set to 75% of the container limit."},
       .ConnectionScheme = "http",
       .dataPath = "/data",
       .build = buildGigAPI});
  // Shares buildPostgres and postgresCommands with the PostgreSQL entry, so a change to either
  // affects both. The minor-tag rule in version() does not reach it because it tests the ID:
  // latest-pg17 is accepted, 17.5 is not.
  add({.ID = "timescaledb",
       .Name = "TimescaleDB",
       .Category = "analytics",
       .Description = "PostgreSQL extended for time-series: hypertables, continuous aggregates, "
                      "compression. Same tuning and credential handling as the PostgreSQL "
                      "template.",
       .Image = "timescale/timescaledb",
       .Versions = {{"latest-pg17", "PostgreSQL 17", ""}, {"latest-pg16", "PostgreSQL 16", ""}},
       .Port = {5432, "PostgreSQL"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Database name",
       .Architectures = kArchC,
       .MinMemoryMB = 512,
       .DefaultMemoryMB = 2048,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 20,
       .Rotation = "exec",
       .TemporaryUsers = true,
       .License = "Timescale License (TSL) for the community edition; Apache 2.0 core",
       .ConnectionScheme = "postgresql",
       .dataPath = "/var/lib/postgresql/data",
       .build = buildPostgres,
       .commands = postgresCommands()});
  // The database name field stands for the initial bucket here, which is why the label differs
  // from the other entries. With the http scheme, the bucket does not show up in the connection
  // string. 2.8 is the default as the first version listed, even though 2.9 is higher.
  add({.ID = "influxdb",
       .Name = "InfluxDB",
       .Category = "analytics",
       .Description = "Time-series database. Initial user, organization, bucket and an admin API "
                      "token are set up on first start.",
       .Image = "influxdb",
       .Versions = {{"2.8", "2.8", ""}, {"2.9", "2.9", ""}},
       .Port = {8086, "HTTP API"},
       .Auth = "password",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .DatabaseNameAllowed = true,
       .DatabaseNameLabel = "Bucket",
       .Architectures = kArchC,
       .MinMemoryMB = 512,
       .DefaultMemoryMB = 1024,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 20,
       .Rotation = "exec",
       .License = "MIT",
       .Notes = {"The organization is named after the instance. The admin API token is stored in "
                 "the vault alongside the password."},
       .ConnectionScheme = "http",
       .dataPath = "/var/lib/influxdb2",
       .build = buildInflux,
       .commands = influxCommands()});
  // Auth is token, so ConnectionString puts no user or password in the URL and the key travels in
  // a header instead. The gRPC port keeps an offset of one: a main host port of 7000 puts it on
  // 7001.
  add({.ID = "qdrant",
       .Name = "Qdrant",
       .Category = "vector",
       .Description = "Vector similarity search engine. REST on the chosen port, gRPC on 6334, "
                      "protected by a generated API key.",
       .Image = "qdrant/qdrant",
       .Versions = {{"v1.19.1", "1.19.1", ""}},
       .Port = {6333, "REST"},
       .ExtraPorts = {{6334, "gRPC"}},
       .Auth = "token",
       .Architectures = kArchC,
       .MinMemoryMB = 256,
       .DefaultMemoryMB = 1024,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 10,
       .Rotation = "redeploy",
       .License = "Apache 2.0",
       .Notes = {"Send the API key in the api-key header."},
       .ConnectionScheme = "http",
       .dataPath = "/qdrant/storage",
       .build = buildQdrant});
  // The milvus scheme makes ConnectionString return a bare host and port with no prefix. The
  // health port sits 10439 below the main port, so a main host port of 19530 maps it to 9091.
  add({.ID = "milvus",
       .Name = "Milvus",
       .Category = "vector",
       .Description = "Cloud-native vector database, deployed standalone with its etcd metadata "
                      "store and MinIO object store on a private network.",
       .Image = "milvusdb/milvus",
       .Versions = {{"v2.6.24", "2.6.24", ""}},
       .Port = {19530, "gRPC"},
       .ExtraPorts = {{9091, "Health / metrics"}},
       .Auth = "none",
       .Architectures = kArchC,
       .MinMemoryMB = 4096,
       .DefaultMemoryMB = 8192,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 50,
       .Rotation = "none",
       .License = "Apache 2.0",
       .Notes = {"Milvus user authentication is off by default and is enabled through "
                 "milvus.yaml, which this template doesn't manage — keep access local.",
                 "etcd and MinIO are only reachable from Milvus itself; MinIO keeps its default "
                 "credentials on that private network.",
                 "etcd and MinIO get 512 MB each on top of the memory you choose for Milvus."},
       .ConnectionScheme = "milvus",
       .dataPath = "/var/lib/milvus",
       .build = buildMilvus});
  // The gRPC port is 41971 above the REST port, the widest upward gap in the catalog. The main
  // host port can therefore be at most 23564 if the extra one is to stay within 65535.
  add({.ID = "weaviate",
       .Name = "Weaviate",
       .Category = "vector",
       .Description = "Vector database with hybrid search. Anonymous access disabled; a generated "
                      "API key is required. REST on the chosen port, gRPC on 50051.",
       .Image = "semitechnologies/weaviate",
       .Versions = {{"1.39.6", "1.39.6", ""}, {"1.38.17", "1.38.17", ""}},
       .Port = {8080, "REST"},
       .ExtraPorts = {{50051, "gRPC"}},
       .Auth = "token",
       .UsernameAllowed = true,
       .DefaultUsername = "dbadmin",
       .Architectures = kArchC,
       .MinMemoryMB = 1024,
       .DefaultMemoryMB = 2048,
       .DefaultCPUs = 2,
       .DefaultStorageGB = 20,
       .Rotation = "redeploy",
       .License = "BSD 3-Clause",
       .Notes = {"Vectorizer modules are disabled — bring your own vectors, or add a module and "
                 "its API keys later. Send the API key as a Bearer token."},
       .ConnectionScheme = "http",
       .dataPath = "/var/lib/weaviate",
       .build = buildWeaviate});
  // Auth and Rotation are both none, as in the other entries without a login, and no commands are
  // supplied. A login mode added here would need a matching rotation mode too.
  add({.ID = "chroma",
       .Name = "Chroma",
       .Category = "vector",
       .Description = "Lightweight open-source embedding database, popular for RAG prototypes.",
       .Image = "chromadb/chroma",
       .Versions = {{"1.5.9", "1.5.9", ""}, {"1.4.1", "1.4.1", ""}},
       .Port = {8000, "HTTP"},
       .Auth = "none",
       .Architectures = kArchC,
       .MinMemoryMB = 512,
       .DefaultMemoryMB = 1024,
       .DefaultCPUs = 1,
       .DefaultStorageGB = 10,
       .Rotation = "none",
       .License = "Apache 2.0",
       .Notes = {"The Chroma 1.x server has no built-in authentication — keep access local or "
                 "put an authenticating proxy in front of it."},
       .ConnectionScheme = "http",
       .dataPath = "/data",
       .build = buildChroma});
  // Returned as a local so it can be moved or elided into the static in All(), with no copy of the
  // entries.
  return c;
}

// A plain range test is independent of the locale and is defined for negative char values, which
// std::isdigit is not unless they are cast first.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "^([0-9]{2})\.([0-9]{1,3})$": the major part, or empty.
std::string_view postgresMinorMajor(std::string_view s) {
  // Only the first dot is looked for. A tag with a second dot, such as 17.5.1, leaves 5.1 as the
  // minor part and fails the digit test below.
  auto dot = s.find('.');
  // Demanding position 2 covers several cases at once: no dot at all gives npos, and 9.6 or 100.1
  // have the dot elsewhere. It also guarantees at least three characters, so substr(3) can't
  // throw.
  if (dot != 2) return {};
  auto minor = s.substr(3);
  // Refuses 17. with nothing after the dot, and suffixed tags such as 17.5-alpine, whose minor
  // part is longer than three characters.
  if (minor.empty() || minor.size() > 3) return {};
  for (char c : s.substr(0, 2))
    if (!isDigit(c)) return {};
  for (char c : minor)
    if (!isDigit(c)) return {};
  // The result is a view into the argument, so it is valid only as long as the caller's string.
  // For 17.5 it is 17.
  return s.substr(0, 2);
}

}  // namespace

// The catalog is built once, on the first call, and C++ guarantees that this is thread-safe. It is
// const and lives until the program exits, so references and pointers to its entries stay valid
// after the call.
const std::vector<Engine>& All() {
  static const std::vector<Engine> catalog = makeCatalog();
  return catalog;
}

// A linear, case-sensitive search. The pointer refers to an entry in the static catalog, so the
// caller must not delete it, and it is null when the ID is unknown.
const Engine* Get(std::string_view id) {
  for (const auto& e : All())
    if (e.ID == id) return &e;
  return nullptr;
}

// Accepts 3 to 40 characters of lowercase letters, digits and hyphens, starting with a letter and
// not ending in a hyphen. So my-db1 passes, while 1db, db- and My-db fail. Consecutive hyphens are
// allowed.
bool MatchesNamePattern(std::string_view s) {
  // The length test has to come first, because front() and back() are undefined on an empty view.
  if (s.size() < 3 || s.size() > 40) return false;
  if (!(s.front() >= 'a' && s.front() <= 'z')) return false;
  if (!((s.back() >= 'a' && s.back() <= 'z') || isDigit(s.back()))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
  return true;
}

// Accepts 1 to 63 ASCII letters, digits and underscores, not starting with a digit: _app1 passes,
// 1app and my-app fail. Unlike instance names in MatchesNamePattern, uppercase is allowed and a
// hyphen is not.
bool MatchesIdentifierPattern(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // Relies on the empty check above, since front() needs at least one character. Digits are let
  // through only by the loop that follows.
  if (!letter(s.front())) return false;
  for (char c : s)
    if (!letter(c) && !isDigit(c)) return false;
  return true;
}

// Tests the form alone: 1 to 256 ASCII letters and digits. Quotes, spaces, dollar signs and other
// punctuation make it return false, and so does an empty string.
bool IsGeneratedSecret(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c))) return false;
  return true;
}

// The order of Versions decides the default, so moving an entry to the front changes what is
// returned here. An engine without versions gives an empty string rather than undefined behaviour
// from front().
std::string Engine::DefaultVersion() const {
  return Versions.empty() ? std::string() : Versions.front().Tag;
}

bool Engine::SupportsArch(std::string_view arch) const {
  // An empty architecture is read as not known and does not rule the engine out. A caller that
  // needs a definite answer must pass a value.
  if (arch.empty()) return true;
  for (const auto& a : Architectures)
    if (a == arch) return true;
  return false;
}

// Looks up a tag in two steps: first an exact match with a listed version, then, for PostgreSQL
// alone, a minor tag whose major part is listed. The result is a copy, so it does not depend on
// the catalog entry.
std::optional<Version> Engine::version(std::string_view tag) const {
  for (const auto& v : Versions)
    if (v.Tag == tag) return v;
  // Other engines' tags don't follow the two-digit major plus minor form, so for them only the
  // listed tags count.
  if (ID != "postgresql") return std::nullopt;
  auto major = postgresMinorMajor(tag);
  if (major.empty()) return std::nullopt;
  // The given tag serves as both tag and label, and the data path comes from the major version.
  // For example 18.1 yields 18.1 with /var/lib/postgresql, 16.4 yields 16.4 with an empty path,
  // and 14.2 finds no major and falls through to nullopt.
  for (const auto& v : Versions)
    if (v.Tag == major) return Version{std::string(tag), std::string(tag), v.dataPath};
  return std::nullopt;
}

// Places each extra port at the same distance from the main host port as it has inside the
// container. For CockroachDB on host port 30000 the console lands on 30000 + 8080 - 26257 = 11823.
// The sum is returned unclamped, so the main port must leave room: above 18177 in that case. An
// engine with no extra ports gives an empty list.
std::vector<HostPort> Engine::ExtraHostPorts(int64_t main_host_port) const {
  std::vector<HostPort> out;
  for (const auto& p : ExtraPorts)
    out.push_back({p.Name, p.Container, main_host_port + p.Container - Port.Container});
  return out;
}

// Builds display text for the user, with a literal placeholder where the password belongs, so no
// real secret passes through here. The host, username and database are inserted without URL
// escaping and must already be fit for a URL. The scheme branches run before the general form at
// the end.
std::string Engine::ConnectionString(std::string_view host, int64_t port, std::string_view username,
                                     std::string_view database) const {
  // Credentials appear only for password engines. Token and none engines get an empty prefix,
  // including the trailing at sign, so the formats below need no separate case.
  std::string creds = Auth == "password" ? fmt::format("{}:<password>@", username) : "";
  // The slash is part of this piece, so an empty database leaves no stray slash behind.
  std::string db = database.empty() ? "" : fmt::format("/{}", database);
  const auto& s = ConnectionScheme;
  // HTTP engines get just the base URL; both the credentials and the database built above are
  // dropped.
  if (s == "http" || s == "https") return fmt::format("{}://{}:{}", s, host, port);
  // These three have no URL form here, so the scheme serves only to pick the branch and is not
  // printed.
  if (s == "milvus" || s == "cassandra" || s == "memcached")
    return fmt::format("{}:{}", host, port);
  // authSource=admin makes the client log in against the admin database, where the root user
  // lives, instead of the one named in the path.
  if (s == "mongodb")
    return fmt::format("mongodb://{}{}:{}{}?authSource=admin", creds, host, port, db);
  // The database argument is not used in this form, matching the SQL Server entry, which offers no
  // database name. trustServerCertificate=true lets a client connect over TLS when the server
  // presents its self-signed certificate.
  if (s == "sqlserver")
    return fmt::format("sqlserver://{}:<password>@{}:{}?encrypt=true&trustServerCertificate=true",
                       username, host, port);
  // Covers the PostgreSQL, MySQL, MariaDB and Redis style schemes. With no database, the text ends
  // right after the port.
  return fmt::format("{}://{}{}:{}{}", s, creds, host, port, db);
}

// The JSON library turns a braced list into an object when each element is a pair starting with a
// string; otherwise it would become an array. Adding an element of another shape here would change
// the result's type.
nlohmann::ordered_json ToJSON(const HostPort& p) {
  return {{"name", p.Name}, {"container", p.Container}, {"host", p.Host}};
}

nlohmann::ordered_json ToJSON(const std::vector<HostPort>& ports) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  auto a = nlohmann::ordered_json::array();
  for (const auto& p : ports) a.push_back(ToJSON(p));
  return a;
}

// Writes an engine's public description, keeping keys in the order they are assigned because the
// type is ordered_json. Empty optional texts and lists are left out, while flags such as
// persistent and temporaryUsers are written even when false. The data paths, the builder and the
// commands are not exported. Fractional CPU counts stay fractional, so 1.5 is written as 1.5.
nlohmann::ordered_json ToJSON(const Engine& e) {
  using J = nlohmann::ordered_json;
  auto port = [](const Port& p) { return J{{"container", p.Container}, {"name", p.Name}}; };
  J j;
  j["id"] = e.ID;
  j["name"] = e.Name;
  j["category"] = e.Category;
  j["description"] = e.Description;
  j["image"] = e.Image;
  J versions = J::array();
  // Only the tag and label are copied; a version's own dataPath stays internal.
  for (const auto& v : e.Versions) versions.push_back({{"tag", v.Tag}, {"label", v.Label}});
  j["versions"] = versions;
  j["port"] = port(e.Port);
  if (!e.ExtraPorts.empty()) {
    J extra = J::array();
    // These are container ports as listed in the catalog. Host ports depend on the chosen main
    // port and come from ExtraHostPorts instead.
    for (const auto& p : e.ExtraPorts) extra.push_back(port(p));
    j["extraPorts"] = extra;
  }
  j["auth"] = e.Auth;
  if (!e.FixedUsername.empty()) j["fixedUsername"] = e.FixedUsername;
  j["usernameAllowed"] = e.UsernameAllowed;
  if (!e.DefaultUsername.empty()) j["defaultUsername"] = e.DefaultUsername;
  j["databaseNameAllowed"] = e.DatabaseNameAllowed;
  if (!e.DatabaseNameLabel.empty()) j["databaseNameLabel"] = e.DatabaseNameLabel;
  j["architectures"] = e.Architectures;
  j["persistent"] = e.Persistent;
  j["minMemoryMb"] = e.MinMemoryMB;
  j["defaultMemoryMb"] = e.DefaultMemoryMB;
  // Whole CPU counts are written as integers (1, 2).
  if (e.DefaultCPUs == static_cast<double>(static_cast<int64_t>(e.DefaultCPUs)))
    j["defaultCpus"] = static_cast<int64_t>(e.DefaultCPUs);
  else
    j["defaultCpus"] = e.DefaultCPUs;
  j["defaultStorageGb"] = e.DefaultStorageGB;
  if (!e.HighAvailability.empty()) j["highAvailability"] = e.HighAvailability;
  j["rotation"] = e.Rotation;
  j["temporaryUsers"] = e.TemporaryUsers;
  j["license"] = e.License;
  // Unlike the other flags, this one is written only when true, so readers must take a missing key
  // as false.
  if (e.RequiresLicenseAcceptance) j["requiresLicenseAcceptance"] = true;
  if (!e.Editions.empty()) j["editions"] = e.Editions;
  if (!e.Notes.empty()) j["notes"] = e.Notes;
  j["connectionScheme"] = e.ConnectionScheme;
  return j;
}

}  // namespace vl::dbcatalog
