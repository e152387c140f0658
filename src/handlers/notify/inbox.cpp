// Every user's in-app inbox: the rows the event emitter wrote for the
// caller, and no one else's, whatever the caller's role.

#include <optional>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/notify/notification_handler.h"
#include "http/context.h"
#include "middleware/auth.h"
#include "models/notify.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kUnauthenticated{401, "unauthenticated", "Nicht angemeldet"};

using N = models::UserNotification;

// unread_count covers the whole inbox and not just items: with 80 unread rows and a limit of 30 it
// is 80.
struct inboxList {
  std::vector<models::UserNotification> items;
  int64_t unread_count = 0;
};
BOOST_DESCRIBE_STRUCT(inboxList, (), (items, unread_count))

struct unreadCount {
  int64_t unread_count = 0;
};
BOOST_DESCRIBE_STRUCT(unreadCount, (), (unread_count))

std::optional<uint64_t> inboxUserID(http::Context& c) {
  // The user comes from the session's claims and never from the request, which is what keeps each
  // caller inside their own inbox.
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kUnauthenticated);
    return std::nullopt;
  }
  return me->user_id;
}

// Both the list and the counter route use this one count, so they agree on what unread means.
Result<int64_t> unread(db::Pool& db, uint64_t user) {
  return db::count(db, db::Query<N>().where_eq(&N::user_id, user).where_eq(&N::read, false));
}

constexpr OnError kInboxRead{.log = "failed to read the inbox"};

}  // namespace

void NotificationHandler::InboxList(http::Context& c) {
  auto me = inboxUserID(c);
  if (!me) return;
  int64_t limit = text::parse_int(c.query("limit")).value_or(30);
  // A limit out of range falls back to 30 and is not cut to the nearest bound: 500 gives 30, not
  // 100.
  if (limit < 1 || limit > 100) limit = 30;
  db::Query<N> q;
  q.where_eq(&N::user_id, *me);
  // Only the exact text "true" filters; any other value lists read rows too.
  if (c.query("unread") == "true") q.where_eq(&N::read, false);
  // id decides between rows with the same created_at, which keeps their order fixed from one
  // request to the next.
  q.order_by(&N::created_at, true).order_by(&N::id, true).limit(limit);
  auto items = db::list(*db_, q);
  if (!items) return answer_error(c, items.error(), kInboxRead, {{"user_id", *me}});
  auto n = unread(*db_, *me);
  if (!n) return answer_error(c, n.error(), kInboxRead, {{"user_id", *me}});
  c.ok(inboxList{.items = std::move(*items), .unread_count = *n});
}

void NotificationHandler::InboxUnreadCount(http::Context& c) {
  auto me = inboxUserID(c);
  if (!me) return;
  auto n = unread(*db_, *me);
  if (!n) return answer_error(c, n.error(), kInboxRead, {{"user_id", *me}});
  c.ok(unreadCount{.unread_count = *n});
}

void NotificationHandler::InboxMarkRead(http::Context& c) {
  auto me = inboxUserID(c);
  if (!me) return;
  // A value that is no id matches no row: the answer is the same.
  if (auto id = text::parse_id(c.param("id"))) {
    // The user_id condition sits in the update itself, so another user's id changes nothing.
    // Requiring an unread row keeps the first read_at when the call is repeated.
    best_effort(
        c,
        db::update(
            *db_,
            db::Query<N>().where_key(*id).where_eq(&N::user_id, *me).where_eq(&N::read, false),
            {{&N::read, true}, {&N::read_at, Time::now()}}),
        "InboxMarkRead: db::update failed");
  }
  c.ok(nullptr);
}

// Rows already read are left out so that their read_at stays as it was.
void NotificationHandler::InboxMarkAllRead(http::Context& c) {
  auto me = inboxUserID(c);
  if (!me) return;
  // One time for every row of this request.
  best_effort(c,
              db::update(*db_, db::Query<N>().where_eq(&N::user_id, *me).where_eq(&N::read, false),
                         {{&N::read, true}, {&N::read_at, Time::now()}}),
              "InboxMarkAllRead: db::update failed");
  c.ok(nullptr);
}

// Deleting is bound to the owner in the same statement. A foreign id, an unknown one and a failed
// delete all get the same success answer.
void NotificationHandler::InboxDelete(http::Context& c) {
  auto me = inboxUserID(c);
  if (!me) return;
  if (auto id = text::parse_id(c.param("id")))
    best_effort(c, db::remove(*db_, db::Query<N>().where_key(*id).where_eq(&N::user_id, *me)),
                "InboxDelete: db::remove failed");
  c.ok(nullptr);
}

}  // namespace zorvik::handlers
