/*
 * Draws, stores and redeems single-use login tokens. new_login_token_text makes the text,
 * store_login_token writes its digest, auto_login_url puts the text into the link, and
 * redeem_login_token hashes the text it is handed and spends the matching row. The caller must
 * refuse an empty drawn text before storing it, since store_login_token hashes whatever it is
 * given.
 */
#include "handlers/auth/login_tokens.h"

#include "crypto/digest.h"
#include "crypto/random.h"
#include "db/record.h"
#include "models/accounts.h"

namespace zorvik::handlers {

namespace {

// A row expires at expires_at itself only after that instant has passed.
constexpr std::string_view kRedeemSql =
    "UPDATE login_tokens SET used_at = $2 WHERE token_hash = $1 AND used_at IS NULL "
    "AND expires_at >= $2 RETURNING user_id";

}  // namespace

std::string new_login_token_text() { return crypto::RandomHex(32); }

Result<models::LoginToken> store_login_token(db::Executor& db, std::string_view token,
                                             uint64_t user_id, uint64_t created_by, Time now) {
  models::LoginToken row{
      .token_hash = crypto::SHA256Hex(token),
      .user_id = user_id,
      .created_by = created_by,
      .expires_at =
          now + std::chrono::duration_cast<std::chrono::microseconds>(kLoginTokenLifetime),
  };
  if (auto st = db::insert(db, row); !st) return fail(st.error().wrap("store login token"));
  return row;
}

std::string auto_login_url(std::string_view panel_base_url, std::string_view token) {
  while (panel_base_url.ends_with('/')) panel_base_url.remove_suffix(1);
  std::string url(panel_base_url);
  url += "/auto-login?token=";
  url += token;
  return url;
}

Result<uint64_t> redeem_login_token(db::Executor& db, std::string_view token, Time now) {
  auto rows = db.exec(kRedeemSql, {crypto::SHA256Hex(token), now});
  if (!rows) return fail(rows.error().wrap("redeem login token"));
  // The statement ran but its conditions matched no row, so this is reported apart from a database
  // failure, which is wrapped above.
  if (rows->empty()) return fail(db::not_found_error());
  return rows->get<uint64_t>(0, 0);
}

}  // namespace zorvik::handlers
