/*
 * Runs the store's statements and transactions on pooled connections and reports possible writes
 * through wrote(), which lets kept answers be recognised as stale. Claims add a check of the
 * control plane's term inside their transaction. Credentials are sealed on their way to a column
 * and opened on the way back. Open builds the pool, proves it with a ping and only then creates
 * the change feed and the announcer; Close stops those two before it closes the pool.
 */
#include "internal/quorlane/store/store.h"

#include <mutex>

#include "internal/quorlane/store/change_feed.h"
#include "internal/quorlane/store/server_rows.h"
#include "internal/shared/context/shared_round.h"
#include "internal/shared/crypto/cipher.h"
#include "internal/shared/text/base64.h"

namespace vl::store {

StoreBase::~StoreBase() = default;

Result<pg::Rows> StoreBase::query(const Context& ctx, std::string_view sql,
                                  const pg::Params& params) const {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // The write is reported after the statement has ended. Reported earlier, a reader could fetch
  // the old rows under the new version and keep them as current.
  auto rows = (*conn)->ExecParams(ctx, sql, params);
  // The background sweeps' statements mostly match nothing; counting them
  // would have every kept list read again every few seconds.
  if (MayWrite(sql) && !ChangedNothing(sql, rows)) wrote();
  return rows;
}

namespace {

// Whether the statement's first word, past blanks and opening parentheses, is
// `keyword` (given in lower case) in any case, not a longer word beginning with it.
bool startsWithKeyword(std::string_view sql, std::string_view keyword) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '('))
    ++i;
  if (sql.size() - i < keyword.size()) return false;
  // Setting bit 0x20 lowers an ASCII capital: 'S' is 0x53 and becomes 0x73, 's'.
  for (size_t k = 0; k < keyword.size(); ++k)
    if ((sql[i + k] | 0x20) != keyword[k]) return false;
  if (i + keyword.size() == sql.size()) return true;
  // The next character has to end the word: "select(" matches "select", "selection" does not.
  char next = sql[i + keyword.size()];
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
           (next >= '0' && next <= '9') || next == '_');
}

}  // namespace

// A failed statement is not said to have changed nothing, so it still counts as a write. Neither
// is one that opens with WITH: its tag counts only the final statement, while a part before it may
// have changed rows.
bool ChangedNothing(std::string_view sql, const Result<pg::Rows>& rows) {
  if (!rows || rows->Affected() != 0) return false;
  const std::string& tag = rows->Command();
  // "INSERT 0 0", "UPDATE 0", "DELETE 0".
  return (startsWithKeyword(sql, "insert") && tag == "INSERT 0 0") ||
         (startsWithKeyword(sql, "update") && tag == "UPDATE 0") ||
         (startsWithKeyword(sql, "delete") && tag == "DELETE 0");
}

// Whatever does not begin with SELECT is taken for a write. A wrong guess in that direction only
// costs a needless reread.
bool MayWrite(std::string_view sql) {
  return !startsWithKeyword(sql, "select");
}

Status StoreBase::inTx(const Context& ctx, const std::function<Status(pg::Conn&)>& body, Wrote what,
                       std::string_view settings) const {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // Whatever the transaction did is seen by readers once it has ended.
  struct AtEnd {
    const StoreBase* b;
    Wrote what;
    ~AtEnd() { b->wrote(what); }
  } wrote_at_end{this, what};
  auto tx = (*conn)->Begin(ctx, settings);
  if (!tx) return Fail(tx.error());
  if (auto st = body(**conn); !st) return st;  // ~Tx rolls back
  // A caller that gave up while the body ran gets no commit, even though the body succeeded.
  if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
  return tx->Commit(ctx);
}

// Runs `body` only if the term in the database is still the one given to SetFencing. With 4 here
// and 5 in the table, or with no row at all, it fails with ErrNotActive and body is not called.
// The share lock lasts until the transaction ends, so a raise of the term has to wait for a claim
// that passed the check.
Status StoreBase::inClaim(const Context& ctx, const std::function<Status(pg::Conn&)>& body) const {
  const int64_t mine = epoch_.load(std::memory_order_acquire);
  return inTx(ctx, [&](pg::Conn& c) -> Status {
    // A locking read sees the newest committed term, after waiting for a
    // raise in progress.
    auto term = c.SimpleQuery(ctx, "SELECT epoch FROM control_plane_epoch FOR SHARE");
    if (!term) return Fail(term.error());
    if (term->empty() || (*term)[0].Int(0) != mine) return Fail(ErrNotActive);
    return body(c);
  });
}

Result<std::string> StoreBase::sealCredential(std::string_view plain) const {
  // Empty text needs no cipher and stays empty, which openCredential mirrors.
  if (plain.empty()) return std::string();
  auto cipher = cipher_.load();
  if (!cipher) return Fail(ErrNoCipher);
  auto sealed = cipher->Seal(plain);
  if (!sealed) return Fail(sealed.error());
  return Base64Encode(*sealed);
}

Result<std::string> StoreBase::openCredential(std::string_view stored) const {
  if (stored.empty()) return std::string();
  auto cipher = cipher_.load();
  if (!cipher) return Fail(ErrNoCipher);
  auto sealed = Base64Decode(stored);
  // Text that is not base64 is an error and is not handed back as if it were a plain credential.
  if (!sealed) return Fail(Wrap(sealed.error(), "stored credential is not valid base64"));
  return cipher->Open(*sealed);
}

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, std::string_view url,
                                           PoolOptions opts) {
  auto pool = Pool::Create(url, opts);
  if (!pool) return Fail(pool.error());
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Store> st(new Store());
  st->pool_ = std::move(*pool);
  if (auto p = st->Ping(ctx); !p) {
    st->Close();
    return Fail(p.error());
  }
  Store* self = st.get();
  // The raw pointer stays valid when the unique_ptr is moved, since the Store itself stays put,
  // and the destructor stops the feed before the members go.
  st->feed_ = std::make_unique<ChangeFeed>(st->pool_, [self] { self->wrote(Wrote::kAnything); });
  st->announcer_ = std::make_shared<Announcer>(st->pool_, std::chrono::milliseconds(100));
  return st;
}

// The pings in flight: a health check under load must not take a pool
// connection and a round trip each, nor answer from a ping older than itself.
struct Store::PingGroup {
  SharedRound<Status> round;
};

// pool_ is still null here and is set in Open, so nothing in this constructor may run a query.
Store::Store() : ping_(std::make_unique<PingGroup>()) {
  server_rows_ = std::make_shared<ServerRows>(
      other_writes_, [this](const Context& ctx) { return ListServers(ctx); });
}

Store::~Store() {
  Close();
}

Status Store::Ping(const Context& ctx) {
  return ping_->round.Run(ctx, [&]() -> Status {
    auto conn = pool_->Acquire(ctx);
    if (!conn) return Fail(conn.error());
    auto r = (*conn)->SimpleQuery(ctx, "SELECT 1");
    if (!r) return Fail(r.error());
    return Ok();
  });
}

Result<std::unique_ptr<pg::Conn>> Store::DialOwn(const Context& ctx) {
  if (!pool_) return Fail(ErrPoolClosed);
  auto conn = pg::Conn::Connect(ctx, pool_->URL());
  if (!conn) return Fail(conn.error());
  return std::make_unique<pg::Conn>(std::move(*conn));
}

// Runs again from the destructor after an explicit call. The null checks serve a failed first
// ping, when feed and announcer do not exist yet.
void Store::Close() {
  if (announcer_) announcer_->Stop();
  if (feed_) feed_->Stop();
  if (pool_) pool_->Close();
}

uint64_t Store::AnnouncementsRequested() const {
  return announcer_ ? announcer_->Requested() : 0;
}

uint64_t Store::AnnouncementsCovered() const {
  return announcer_ ? announcer_->Covered() : 0;
}

bool Store::FollowsOutsideWrites() const {
  return feed_ && feed_->Listening();
}

uint64_t Store::OutsideChanges() const {
  return feed_ ? feed_->Changes() : 0;
}

// The swap is atomic: a seal or open already under way keeps the cipher it loaded. A null pointer
// brings ErrNoCipher back.
void Store::SetCipher(std::shared_ptr<const crypto::Cipher> cipher) {
  cipher_.store(std::move(cipher));
}

Result<int64_t> Store::CurrentEpoch(const Context& ctx) {
  auto rows = exec(ctx, "SELECT epoch FROM control_plane_epoch");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Failf("control_plane_epoch has no row");
  return (*rows)[0].Int(0);
}

void Store::SetFencing(int64_t epoch, std::function<bool()> acting) {
  // The release store pairs with the acquire load in inClaim.
  epoch_.store(epoch, std::memory_order_release);
  pool_->SetGate(std::move(acting));
}

}  // namespace vl::store
