#pragma once
// Reading registered Git repositories on demand over smart HTTP: list branches
// and tags, resolve a ref, read one file, list and compare commits. Every call
// guards the URL first (guard.h), talks to the remote through our own libcurl
// transport (every phase under a time limit, redirects refused, byte cap) and
// clones one ref into a temporary bare repository that is removed before the
// call returns. Nothing is cached between calls.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/context/context.h"
#include "internal/shared/errors/error.h"
#include "internal/shared/text/timefmt.h"

namespace vl::gitsource {

// The connection parameters of one repository.
struct Repo {
  std::string URL;       // "http://" or "https://"
  std::string Provider;  // "github", "gitlab", "azure_devops", "bitbucket", "generic"
  std::string Username;  // may be empty
  std::string Token;     // a secret; empty for a public repository

  // Username when set, else by provider: "oauth2" (gitlab), "x-token-auth"
  // (bitbucket), "git" (everything else).
  std::string AuthUsername() const;
};

// True for exactly the five provider keys above.
bool ValidProvider(std::string_view provider);

struct Ref {
  std::string Name;    // short name ("main", "feature/x", "v1.0")
  std::string Commit;  // 40 lower-case hex digits
  bool operator==(const Ref&) const = default;
};

struct Refs {
  std::vector<Ref> Branches;  // ascending by name (bytewise)
  std::vector<Ref> Tags;      // descending by name (bytewise)
};

struct Commit {
  std::string Hash;
  std::string Message;    // first line, trimmed
  std::string Author;     // name only
  SysTime Date;           // author time
  int OffsetMinutes = 0;  // the author's UTC offset, kept for the written form
};

// The author time as RFC 3339 in the author's own offset ("2026-12-15T18:00:00+01:00";
// "Z" for offset zero).
std::string FormatCommitDate(const Commit& c);

struct Comparison {
  Commit Latest;
  std::optional<Commit> Deployed;
  std::vector<Commit> Behind;
  bool More = false;
};

// A path that does not exist at the commit read. Carried as the detail of an
// error that Is(ErrFileNotFound), so it survives wrapping.
struct FileNotFoundError {
  std::string Path;    // as the caller gave it
  std::string Commit;  // first 7 hex digits
};
inline const Error ErrFileNotFound = Error::Fixed("file not found");

// The file-not-found detail anywhere in err's wrapping chain, or null.
const FileNotFoundError* AsFileNotFound(const Error& err);

// Members in the order given above (with ordered_json).
void to_json(nlohmann::json& j, const Ref& r);
void to_json(nlohmann::json& j, const Refs& r);
void to_json(nlohmann::json& j, const Commit& c);
void to_json(nlohmann::ordered_json& j, const Ref& r);
void to_json(nlohmann::ordered_json& j, const Refs& r);
void to_json(nlohmann::ordered_json& j, const Commit& c);

// Transfer limits of the package; set once at start-up (tests shrink them).
struct Settings {
  // Each network phase (a reference listing; a fetch) ends after this long.
  std::chrono::milliseconds phase_limit = std::chrono::seconds(60);
  // Bytes one call may receive from the remote (after content decoding).
  uint64_t max_transfer_bytes = uint64_t{1} << 30;
  // Where temporary clones live; empty: the system's temporary directory.
  std::string temp_dir;
  // Certificate authorities for https remotes (a PEM file); empty: the
  // system's store.
  std::string ca_file;
  // Lets the guard pass loopback addresses, so tests can reach a fixture on
  // 127.0.0.1. Never set in a program.
  bool allow_loopback_for_tests = false;
};
void SetSettings(const Settings& s);
Settings GetSettings();

// The largest file any read of this package returns (1 MiB; exactly 1 MiB passes).
inline constexpr uint64_t kMaxFileBytes = 1048576;

Result<Refs> ListRefs(const Context& ctx, const Repo& repo);
// A branch's or tag's commit (a branch wins), or `ref` itself when it looks like
// a commit hash (7 to 40 lower-case hex digits).
Result<std::string> ResolveRef(const Context& ctx, const Repo& repo, const std::string& ref);

struct FileAt {
  std::string Content;
  std::string Commit;  // 40 hex digits, the commit actually read
};
Result<FileAt> FetchFile(const Context& ctx, const Repo& repo, const std::string& ref,
                         const std::string& path);
Result<FileAt> FetchFileAtCommit(const Context& ctx, const Repo& repo, const std::string& ref,
                                 const std::string& commit, const std::string& path);

// Newest first; limit <= 0 means 30. A non-empty path keeps only commits that
// changed exactly that path and still have it as a file.
Result<std::vector<Commit>> ListCommits(const Context& ctx, const Repo& repo,
                                        const std::string& ref, const std::string& path, int limit);

// One clone and one walk for every deployed commit of one branch; limit <= 0
// means 20. Keys are the deployed commits as given.
Result<std::map<std::string, Comparison>> CompareCommitsMany(
    const Context& ctx, const Repo& repo, const std::string& ref, const std::string& latest,
    const std::vector<std::string>& deployed, int limit);
Result<Comparison> CompareCommits(const Context& ctx, const Repo& repo, const std::string& ref,
                                  const std::string& latest, const std::string& deployed,
                                  int limit);

}  // namespace vl::gitsource
