#pragma once
// What the client's translation units share: libpq results as errors and rows,
// and the cancel helper. Private to this library: the only header of ours that
// shows libpq. Called on the thread that runs the statement.

#include <libpq-fe.h>

#include <string>

#include "internal/shared/pg/pg.h"

namespace vl::pg::detail {

// libpq's message without its trailing newline and spaces.
std::string trimmed(const char* s);
// An error that also is ErrConnectionBroken; its own text, else that one's.
Error brokenError(std::string message);
// The error of a failed statement, in the form "ERROR: text (SQLSTATE 23505)".
Error resultError(const PGresult* r);
Rows resultRows(const PGresult* r);

// Asks the server, from a helper thread, to stop the statement running on
// `conn` (which stays open and the caller's). False when no request is on its
// way (too many are, or there is no thread to spare): the caller then closes
// the connection, which ends the statement once the server notices.
bool startCancel(PGconn* conn);

}  // namespace vl::pg::detail
