// Misuses of the data layer that must not compile. The build compiles this
// file as it stands (the correct forms); each CTest case compiles it again
// with one ZORVIK_CASE_* defined and expects the compiler's refusal.

#include <string>

#include "db/record.h"
#include "models/accounts.h"
#include "models/domains.h"
#include "models/sites.h"

namespace zorvik::testing {

// A record whose description leaves one member out.
struct Partial {
  uint64_t id = 0;
  std::string name;
  std::string scratch;  // not described
};
BOOST_DESCRIBE_STRUCT(Partial, (), (id, name))

void uses(db::Executor& ex, const std::string& runtime_text) {
  using models::Site;
  using models::User;
#if defined(ZORVIK_CASE_MISSPELT_MEMBER)
  (void)db::first(ex, db::Query<User>().where_eq(&User::emial, "a@example.test"));
#elif defined(ZORVIK_CASE_MEMBER_OF_ANOTHER_RECORD)
  (void)db::list(ex, db::Query<Site>().where_eq(&User::email, "a@example.test"));
#elif defined(ZORVIK_CASE_UNDESCRIBED_MEMBER)
  (void)db::Query<Partial>().where_eq(&Partial::scratch, "x");
#elif defined(ZORVIK_CASE_ASSOCIATION)
  (void)db::Query<models::DNSTemplate>().order_by(&models::DNSTemplate::records);
#elif defined(ZORVIK_CASE_TEXT_COLUMN_IN_UPDATE)
  (void)db::update_id<User>(ex, 1, {{"active", false}});
#elif defined(ZORVIK_CASE_TEXT_COLUMN_AS_GIVEN)
  User u;
  (void)db::insert(ex, u, {.as_given = {"active"}});
#elif defined(ZORVIK_CASE_RUNTIME_STATEMENT)
  (void)ex.exec(runtime_text);
#elif defined(ZORVIK_CASE_RUNTIME_FRAGMENT)
  (void)db::list(ex, db::Query<User>().where(runtime_text.c_str()));
#else
  // The same intentions in the forms that compile.
  (void)db::first(ex, db::Query<User>().where_eq(&User::email, "a@example.test"));
  (void)db::list(ex, db::Query<Site>().where_eq(&Site::domain, "example.test"));
  (void)db::Query<Partial>().where_eq(&Partial::name, "x");
  (void)db::update_id<User>(ex, 1, {{&User::active, false}});
  User u;
  (void)db::insert(ex, u, {.as_given = {&User::active}});
  (void)ex.exec("SELECT 1");
  (void)ex.exec(db::DynamicSql("SELECT 1 FROM ").ident(runtime_text));
  (void)db::list(ex, db::Query<User>().where("email = $1", {runtime_text}));
#endif
}

}  // namespace zorvik::testing
