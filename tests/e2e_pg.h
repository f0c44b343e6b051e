// Statements on a managed PostgreSQL database on the test host, as its users
// would run them through libpq.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

namespace vl::e2e {

inline std::string PgConninfo(int port, const std::string& user, const std::string& password,
                              const std::string& dbname = "app") {
  return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + dbname + " user=" + user +
         " password=" + password + " connect_timeout=10 sslmode=disable";
}

// The outcome of one connection: empty when the statement ran, else the
// server's or libpq's error.
inline std::string Query(int port, const std::string& user, const std::string& password,
                         const std::string& sql, const std::string& dbname = "app") {
  PGconn* c = PQconnectdb(PgConninfo(port, user, password, dbname).c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

// The rows of a one-column query joined by ",", or nullopt when it failed, on
// the database `conninfo` names (a key/value string or a URL).
inline std::optional<std::string> ColumnAt(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::optional<std::string> out;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      out.emplace();
      for (int i = 0; i < PQntuples(r); ++i) {
        if (i) *out += ",";
        *out += PQgetvalue(r, i, 0);
      }
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

// The same on a managed database on the test host.
inline std::optional<std::string> Column(int port, const std::string& user,
                                         const std::string& password, const std::string& sql) {
  return ColumnAt(PgConninfo(port, user, password), sql);
}

}  // namespace vl::e2e
