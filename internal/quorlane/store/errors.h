#pragma once
// The store's fixed errors; callers compare them by identity (err.Is(...)).

#include "internal/shared/errors/error.h"

namespace vl::store {

inline const Error ErrNotFound = Error::Fixed("not found");
inline const Error ErrEmailInUse = Error::Fixed("email already in use");
inline const Error ErrEnrollmentTokenInvalid = Error::Fixed("enrollment token invalid or expired");
inline const Error ErrComposeFileNameTaken =
    Error::Fixed("a compose file with this name already exists");
inline const Error ErrGitRepositoryNameTaken =
    Error::Fixed("a Git repository with this name already exists");
// EnrollServer accepted the token but could not write the server or its link
// (the database failed); tells that apart from a failure to check the token.
inline const Error ErrEnrollServerNotPersisted = Error::Fixed("failed to persist enrolled server");
// A credential column was read or written before the store was given its cipher.
inline const Error ErrNoCipher = Error::Fixed("store has no vault cipher for credential values");

}  // namespace vl::store
