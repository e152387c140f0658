/*
 * Stateless checks and lookups for the site handlers: one half judges submitted values, the other
 * settles who asks for which id and reads the names for a list page. The database comes in as an
 * argument, so nothing is kept between calls.
 */
#include "handlers/sites/site_tools.h"

#include "db/conn.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "http/context.h"

namespace zorvik::handlers {

bool validDocumentRoot(std::string_view root, bool absolute_ok) {
  // One leading slash is taken off, so the rest meets the same pattern as a relative root.
  if (absolute_ok && root.starts_with('/')) root.remove_prefix(1);
  return Matches(Pattern::WebspacePath, root);
}

bool needsAppPermission(std::string_view app_type) {
  return !app_type.empty() && app_type != "php" && app_type != "static" &&
         app_type != "container";
}

void withScopedID(http::Context& c, db::Executor& db, bool customer,
                  const std::function<void(uint64_t id, uint64_t scope)>& work) {
  uint64_t scope = 0;
  if (customer) {
    auto id = callerCustomer(c, db);
    if (!id) return;
    scope = *id;
  }
  auto id = parseIDParam(c);
  if (!id) return;
  work(*id, scope);
}

Result<JoinedNames> joinedNames(db::Executor& db, db::Sql statement,
                                const std::vector<int64_t>& ids) {
  JoinedNames out;
  // No ids, no query: the empty map is the answer.
  if (ids.empty()) return out;
  auto rows = db.exec(statement, {ids});
  if (!rows) return fail(rows.error());
  for (int i = 0; i < rows->size(); ++i)
    out[rows->get<uint64_t>(i, 0)] = {rows->get<std::string>(i, 1), rows->get<std::string>(i, 2)};
  return out;
}

}  // namespace zorvik::handlers
