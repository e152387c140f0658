/*
 * Reaches the agent's database API over HTTP: small JSON requests go through call when only
 * success matters and through fetch when the answer is decoded. Dumps go through transfer as
 * streams instead, an export opened for the caller to read, an import pulled from a BodySource
 * while it is sent. A source fills the buffer it is given and returns the byte count, 0 meaning
 * the end, so sources can be stacked, and their work happens when they are pulled. What changes
 * between pulls lives behind shared pointers.
 */
#include "agent/database_endpoints.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/file_endpoints.h"

namespace zorvik::agent {

namespace {

constexpr transfer::Texts kExportTexts{"agent: build export request",
                                       "agent: database export request", "agent: database export"};
constexpr transfer::Texts kImportTexts{"agent: build import request",
                                       "agent: database import request", "agent: database import"};

// zlib sets msg only for some failures and leaves it null otherwise, so the fixed text for rc
// stands in; building a std::string from null would be undefined.
std::string zlibError(const z_stream& zs, int rc) {
  return "gzip: " + std::string(zs.msg ? zs.msg : zError(rc));
}

}  // namespace

Result<std::vector<std::string>> ListDatabases(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<std::string>>(c, ctx, {"GET", "/api/v1/databases"});
}

Status CreateDatabase(const Client& c, const CallContext& ctx, const CreateDatabaseRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/databases"}, {}, jsonBody(req));
}

Status DeleteDatabase(const Client& c, const CallContext& ctx, std::string_view db,
                      std::string_view user) {
  // The database is named in the path, its user in a JSON body, which this DELETE carries as well.
  return call(c, ctx, {"DELETE", "/api/v1/databases/{db}"}, {db},
              jsonBody(DeleteDatabaseRequest{std::string(user)}));
}

Status ChangeDatabasePassword(const Client& c, const CallContext& ctx, std::string_view db,
                              std::string_view user, std::string_view password) {
  return call(c, ctx, {"PUT", "/api/v1/databases/{db}/password"}, {db},
              object("db_user", user, "db_password", password));
}

Status CreatePGDatabase(const Client& c, const CallContext& ctx, const CreateDatabaseRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/databases/pg"}, {}, jsonBody(req));
}

Status DeletePGDatabase(const Client& c, const CallContext& ctx, std::string_view db,
                        std::string_view user) {
  // Unlike DeleteDatabase, both names go into the body and the path has no placeholder to fill.
  return call(c, ctx, {"DELETE", "/api/v1/databases/pg"}, {},
              object("db_name", db, "db_user", user));
}

Status ChangePGDatabasePassword(const Client& c, const CallContext& ctx, std::string_view user,
                                std::string_view password) {
  return call(c, ctx, {"POST", "/api/v1/databases/pg/reset-password"}, {},
              object("db_user", user, "db_password", password));
}

Status SetDBUserLimits(const Client& c, const CallContext& ctx, const SetDBUserLimitsRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/databases/user-limits"}, {}, jsonBody(req));
}

Result<std::optional<std::vector<DBUser>>> ListDBUsers(const Client& c, const CallContext& ctx,
                                                       std::string_view db) {
  // The optional keeps a null answer apart from an empty list, so callers must test it before they
  // walk the users.
  return fetch<std::optional<std::vector<DBUser>>>(c, ctx, {"GET", "/api/v1/databases/{db}/users"},
                                                   {db});
}

Status CreateDBUser(const Client& c, const CallContext& ctx, std::string_view db,
                    const CreateDBUserRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/databases/{db}/users"}, {db}, jsonBody(req));
}

Status UpdateDBUserGrants(const Client& c, const CallContext& ctx, std::string_view db,
                          std::string_view user, const UpdateDBUserGrantsRequest& req) {
  // The values fill the placeholders in order, db before user. The path holds no host; that part
  // of the login travels in req.
  return call(c, ctx, {"PUT", "/api/v1/databases/{db}/users/{user}"}, {db, user}, jsonBody(req));
}

Status DeleteDBUser(const Client& c, const CallContext& ctx, std::string_view db,
                    std::string_view user, std::string_view host) {
  // This request has no body, so host is filled into the query as the third value, after db and
  // user.
  return call(c, ctx, {"DELETE", "/api/v1/databases/{db}/users/{user}?host={host}"},
              {db, user, host});
}

Status ResetDBUserPassword(const Client& c, const CallContext& ctx, std::string_view db,
                           std::string_view user, const ResetDBUserPasswordRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/databases/{db}/users/{user}/password"}, {db, user},
              jsonBody(req));
}

Result<PhpMyAdminSSOUser> CreatePhpMyAdminSSOUser(const Client& c, const CallContext& ctx,
                                                  std::string_view db) {
  return fetch<PhpMyAdminSSOUser>(c, ctx, {"POST", "/api/v1/databases/phpmyadmin-sso-user"}, {},
                                  object("db_name", db));
}

Status WriteSignonToken(const Client& c, const CallContext& ctx, std::string_view token,
                        std::string_view data) {
  return call(c, ctx, {"POST", "/api/v1/databases/phpmyadmin-signon-token"}, {},
              object("token", token, "data", data));
}

Status DeletePhpMyAdminSSOUser(const Client& c, const CallContext& ctx, std::string_view name) {
  return call(c, ctx, {"DELETE", "/api/v1/databases/phpmyadmin-sso-user/{name}"}, {name});
}

Status ImportDatabaseViaSSH(const Client& c, const CallContext& ctx,
                            const ImportDatabaseViaSSHRequest& req) {
  // kLong is the class the dump transfers below use too; the other JSON routes here leave it at
  // the default.
  return call(c, ctx, {"POST", "/api/v1/databases/import-ssh", kLong}, {}, jsonBody(req));
}

Result<std::unique_ptr<BodyStream>> ExportDatabaseDump(const Client& c, const CallContext& ctx,
                                                       std::string_view db) {
  // transfer::open takes a finished path, so the placeholder is filled first, and a failure there
  // returns before any request is opened.
  auto path = target("/api/v1/databases/{db}/export", {db});
  if (!path) return fail(path.error());
  return transfer::open(c, ctx, kLong, "POST", *path, kExportTexts);
}

Status ImportDatabaseDump(const Client& c, const CallContext& ctx, std::string_view db,
                          std::string_view dump) {
  // The view is wrapped, not copied; the other overload then drives the compression as the upload
  // pulls.
  return ImportDatabaseDump(c, ctx, db, gzipSource(dump));
}

Status ImportDatabaseDump(const Client& c, const CallContext& ctx, std::string_view db,
                          BodySource gzipped) {
  auto path = target("/api/v1/databases/{db}/import", {db});
  if (!path) return fail(path.error());
  // The part's file name comes from db: "shop" is sent as "shop.sql.gz". The source is moved in
  // and is used up by this one upload.
  return transfer::sendFile(c, ctx, kLong, *path, "file", std::string(db) + ".sql.gz",
                            std::move(gzipped), kImportTexts);
}

BodySource gzipSource(std::string_view bytes) {
  // The unread remainder is shared, so copies of the source advance one common position. 100000
  // bytes pulled with a cap of 65536 give 65536, then 34464, then 0, which the compressing
  // overload takes as the end.
  auto rest = std::make_shared<std::string_view>(bytes);
  return gzipSource([rest](char* buf, size_t cap) -> Result<size_t> {
    const size_t n = std::min(cap, rest->size());
    std::memcpy(buf, rest->data(), n);
    rest->remove_prefix(n);
    return n;
  });
}

BodySource gzipSource(BodySource input) {
  // Held on the heap and shared by copies of the returned source: zlib's internal state points
  // back to its z_stream, which therefore must not move or be copied after deflateInit2.
  struct State {
    z_stream zs{};
    // Starts as an error so that the destructor calls deflateEnd only after deflateInit2 has
    // succeeded.
    int init = Z_STREAM_ERROR;
    BodySource input;
    std::vector<char> in;  // the piece zlib is working on
    bool input_done = false;
    bool done = false;
    ~State() {
      if (init == Z_OK) deflateEnd(&zs);
    }
  };
  auto st = std::make_shared<State>();
  st->input = std::move(input);
  st->in.resize(64 * 1024);
  // 15 + 16: a gzip header and trailer around the deflate stream.
  st->init =
      deflateInit2(&st->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  return [st](char* buf, size_t cap) -> Result<size_t> {
    // Creating a source cannot report an error, so a failed deflateInit2 surfaces at the first
    // pull.
    if (st->init != Z_OK) return fail(zlibError(st->zs, st->init));
    // Without the cap test a zero-sized buffer would make deflate return Z_BUF_ERROR and look like
    // a failure.
    if (st->done || cap == 0) return size_t{0};
    z_stream& zs = st->zs;
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is narrower than size_t on 64-bit platforms; a larger buffer is just filled in
    // part, and the next pull goes on.
    zs.avail_out = static_cast<uInt>(std::min<size_t>(cap, UINT_MAX));
    const uInt room = zs.avail_out;
    // deflate may take input without giving output yet: go on until some
    // output is ready for the transport or the stream is finished.
    while (zs.avail_out == room) {
      // Refill only once the last piece is used up, since next_in still points into that buffer,
      // even across pulls. After input has returned 0 it is not asked again.
      if (zs.avail_in == 0 && !st->input_done) {
        auto n = st->input(st->in.data(), st->in.size());
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) st->input_done = true;
        zs.next_in = reinterpret_cast<Bytef*>(st->in.data());
        zs.avail_in = static_cast<uInt>(*n);
      }
      // Z_FINISH starts when the last input byte has been consumed, and both conditions then stay
      // true, as zlib requires it to be repeated until Z_STREAM_END. An empty input thus still
      // gives a complete gzip stream.
      const int flush = zs.avail_in == 0 && st->input_done ? Z_FINISH : Z_NO_FLUSH;
      const uInt in_before = zs.avail_in;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_END) {
        // The final bytes are returned by this pull; the next one sees done and returns 0.
        st->done = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible. With neither input taken nor output
      // given, another round would be the same and the loop would never end.
      if (rc == Z_BUF_ERROR && zs.avail_in == in_before && zs.avail_out == room) {
        return fail(zlibError(zs, rc));
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(zlibError(zs, rc));
    }
    // With room 16384 and avail_out down to 16000, 384 is returned.
    return static_cast<size_t>(room - zs.avail_out);
  };
}

BodySource limitedSource(BodySource input, uint64_t limit, const ErrorValue& too_long) {
  // The count is shared so that it survives between calls and copies of the source add to the same
  // sum.
  auto total = std::make_shared<uint64_t>(0);
  return [input = std::move(input), limit, total, &too_long](char* buf,
                                                              size_t cap) -> Result<size_t> {
    auto n = input(buf, cap);
    if (!n) return n;
    *total += *n;
    // Exactly limit bytes pass: with limit 100, pieces of 60 and 40 go through and one more byte
    // fails. The piece that crosses the limit is not handed on, and since the sum never falls,
    // later reads fail too.
    if (*total > limit) return fail(Error::of(too_long));
    return n;
  };
}

BodySource watchedSource(BodySource input, std::shared_ptr<std::optional<Error>> failure) {
  return [input = std::move(input), failure = std::move(failure)](char* buf,
                                                                  size_t cap) -> Result<size_t> {
    auto n = input(buf, cap);
    // Written only on failure, so the caller should pass a non-null pointer to an empty optional.
    // The error is copied because n still carries it to the reader.
    if (!n) *failure = n.error();
    return n;
  };
}

}  // namespace zorvik::agent
