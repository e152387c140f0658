/*
 * Runs the account commands on the panel database: resetting or creating an administrator's login,
 * and listing admins, users, customers and sites. Each command opens the database through
 * openDBAndConfig, which takes the env option out and leaves the command's own words in rest. The
 * two password commands take the password flag out first, so that the first word left is the
 * email, and they share passwordFor for the hash. The lists build a table of strings, header row
 * first, and hand it to WriteTable. Fatal errors leave through Console::die, which never returns,
 * so the code after such a check may rely on its result.
 */
#include "ctl/accounts.h"

#include <ostream>

#include "base/time.h"
#include "crypto/password.h"
#include "db/pool.h"
#include "db/record.h"
#include "models/accounts.h"

namespace zorvik::ctl {

namespace {

// At most one row comes back, the one with the lowest id. The reader takes id from column 0 and
// role from column 1, so the select order must stay in step with it.
constexpr db::Sql kUserByEmail =
    "SELECT id, role FROM users WHERE email = $1 ORDER BY id LIMIT 1";
constexpr db::Sql kCountByEmail = "SELECT count(*) FROM users WHERE email = $1";
// The version raise ends every session and token issued before.
constexpr db::Sql kResetPassword =
    "UPDATE users SET password = $1, password_version = password_version + 1, updated_at = now() "
    "WHERE id = $2";
// The list queries are read by column number and not by name: a column added in the middle shifts
// every get call behind it. Ordering by id keeps the output stable between runs.
constexpr db::Sql kAdmins =
    "SELECT id, email, active, totp_enabled, created_at FROM users WHERE role = 'admin' ORDER BY id";
constexpr db::Sql kUsers = "SELECT id, email, role, active FROM users ORDER BY id";
constexpr db::Sql kCustomers =
    "SELECT id, first_name, last_name, company, email, active FROM customers ORDER BY id";
constexpr db::Sql kSites =
    "SELECT id, domain, linux_username, server_id, active, staging_active FROM sites ORDER BY id";

// The given password, else a generated one (then shown once).
struct NewPassword {
  // The clear text is kept only for the one printout after a successful write; the statements
  // store hash.
  std::string plain;
  std::string hash;
  bool generated = false;
};

// An empty given password means none was given, so a 16 character one is drawn and generated tells
// the caller to print it. Either way the result carries a bcrypt hash of plain; a failing random
// source or hash ends the process before anything is written.
NewPassword passwordFor(const std::string& given, const Console& con) {
  NewPassword p{given, "", given.empty()};
  if (p.generated) {
    auto pw = genPassword(16);
    if (!pw) con.die("Zufallsquelle nicht verfügbar: " + pw.error().message());
    p.plain = *std::move(pw);
  }
  auto hash = crypto::HashPassword(p.plain, crypto::kBcryptCost);
  if (!hash) con.die("Hashing fehlgeschlagen: " + hash.error().message());
  // Reached only with a valid hash, since die does not return.
  p.hash = *std::move(hash);
  return p;
}

// A command word "list" in front is the list itself.
Args dropList(const Args& args) {
  // Only the first word is looked at: {"list", "--env", "/x"} becomes {"--env", "/x"}, while a
  // call without "list" passes unchanged. This makes "user" and "user list" the same command.
  if (!args.empty() && args.front() == "list") return Args(args.begin() + 1, args.end());
  return args;
}

// The first ten characters of an RFC 3339 time are its date: "2024-05-01T10:00:00Z" gives
// "2024-05-01".
std::string date_of(const Time& t) { return t.rfc3339().substr(0, 10); }

// The first row must be the header. It is printed but not counted, so a table of three rows ends
// in a count of 2.
void printTableWithCount(const Console& con, std::vector<std::vector<std::string>> rows,
                         std::string_view noun) {
  // The subtraction is unsigned and needs at least the header row; on an empty table it would wrap
  // round to a huge count.
  const size_t n = rows.size() - 1;
  WriteTable(con.out(), rows);
  con.out() << '\n' << n << ' ' << noun << ".\n";
}

}  // namespace

PasswordFlag popPasswordFlag(const Args& args) {
  PasswordFlag r;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-p" || args[i] == "--password") {
      // The increment steps over the value, so it is not seen again as an argument of its own.
      // With {"a", "-p", "x", "b"} the password is "x" and rest is {"a", "b"}.
      if (i + 1 < args.size()) r.password = args[++i];
      continue;
    }
    r.rest.push_back(args[i]);
  }
  return r;
}

void cmdAdmin(const Args& args, const Console& con) {
  // The option is split off before the subcommand is read, so "admin --env /x list" still finds
  // "list" as its first word. The handler then gets its own words with the option appended, and
  // its openDBAndConfig call takes the path from there.
  const EnvOption split = splitEnvOption(args);
  const Args& words = split.words;
  if (words.empty()) con.die("admin <reset-password|create|list> …");
  Args rest(words.begin() + 1, words.end());
  rest.insert(rest.end(), split.option.begin(), split.option.end());
  if (words.front() == "reset-password") return adminResetPassword(rest, con);
  if (words.front() == "create") return adminCreate(rest, con);
  if (words.front() == "list") return adminList(rest, con);
  con.die("unbekanntes admin-Kommando: " + words.front());
}

void adminResetPassword(const Args& args, const Console& con) {
  // The password pair goes out before the env option and the email are read; otherwise "-p" could
  // stand where the email is expected.
  auto flag = popPasswordFlag(args);
  auto opened = openDBAndConfig(flag.rest, con);
  if (opened.rest.empty()) con.die("Nutzung: zorvikctl admin reset-password <email> [-p <passwort>]");
  const std::string& email = opened.rest.front();
  db::Pool& db = *opened.db;

  auto rows = db.exec(kUserByEmail, {email});
  if (!rows) con.die(rows.error().message());
  if (rows->size() == 0) con.die("Kein Benutzer mit dieser E-Mail: " + email);
  // The id found here is what the update is keyed on, so exactly the row whose role was checked is
  // changed, whatever its email matches elsewhere.
  const auto id = rows->get<uint64_t>(0, 0);
  const auto role = rows->get<std::string>(0, 1);
  if (role != "admin")
    con.die(email + " ist kein Admin (Rolle: " + role +
            ") — reset-password ist nur für Admins gedacht");

  // Drawn and hashed only after the account and its role are confirmed, as bcrypt is slow by
  // design and a refused request needs no password.
  const NewPassword pw = passwordFor(flag.password, con);
  if (auto st = db.exec(kResetPassword, {pw.hash, id}); !st)
    con.die("Speichern fehlgeschlagen: " + st.error().message());
  con.out() << con.paint(Color::kGreen, kMarkOk) << " Passwort für " << email
            << " gesetzt — alle bestehenden Sessions wurden invalidiert.\n";
  // Printed after the update has succeeded, so a password shown here is one that was stored. A
  // password given by the operator is not repeated.
  if (pw.generated) con.out() << "   Neues Passwort: " << pw.plain << '\n';
}

void adminCreate(const Args& args, const Console& con) {
  auto flag = popPasswordFlag(args);
  auto opened = openDBAndConfig(flag.rest, con);
  if (opened.rest.empty()) con.die("Nutzung: zorvikctl admin create <email> [-p <passwort>]");
  const std::string& email = opened.rest.front();
  db::Pool& db = *opened.db;

  // A failed count lets the insert decide: the unique index on email
  // refuses a duplicate there.
  if (auto n = db.exec(kCountByEmail, {email}); n && n->size() == 1 && n->get<int64_t>(0, 0) > 0)
    con.die("Es existiert bereits ein Benutzer mit dieser E-Mail: " + email);

  // From here on the flow matches the reset: hash first, write second, and show a generated
  // password last.
  const NewPassword pw = passwordFor(flag.password, con);
  models::User u;
  u.email = email;
  u.password = pw.hash;
  u.role = "admin";
  u.active = true;
  u.language = "de";
  if (auto st = db::insert(db, u); !st) con.die("Anlegen fehlgeschlagen: " + st.error().message());
  con.out() << con.paint(Color::kGreen, kMarkOk) << " Admin " << email << " angelegt (id " << u.id
            << ").\n";
  if (pw.generated) con.out() << "   Passwort: " << pw.plain << '\n';
}

void adminList(const Args& args, const Console& con) {
  auto opened = openDBAndConfig(args, con);
  auto rows = opened.db->exec(kAdmins);
  if (!rows || rows->size() == 0) {
    con.out() << "Keine Admin-Benutzer gefunden.\n";
    return;
  }
  // The header has one cell for each value pushed below, in the same order, or the columns would
  // no longer line up with their titles.
  std::vector<std::vector<std::string>> table{{"ID", "E-MAIL", "AKTIV", "2FA", "ERSTELLT"}};
  for (int r = 0; r < rows->size(); ++r)
    table.push_back({std::to_string(rows->get<uint64_t>(r, 0)), rows->get<std::string>(r, 1),
                     con.bool_mark(rows->get<bool>(r, 2)), con.bool_mark(rows->get<bool>(r, 3)),
                     date_of(rows->get<Time>(r, 4))});
  WriteTable(con.out(), table);
}

void cmdUserList(const Args& args, const Console& con) {
  auto opened = openDBAndConfig(dropList(args), con);
  std::vector<std::vector<std::string>> table{{"ID", "E-MAIL", "ROLLE", "AKTIV"}};
  if (auto rows = opened.db->exec(kUsers); rows)
    for (int r = 0; r < rows->size(); ++r)
      table.push_back({std::to_string(rows->get<uint64_t>(r, 0)), rows->get<std::string>(r, 1),
                       rows->get<std::string>(r, 2), con.bool_mark(rows->get<bool>(r, 3))});
  printTableWithCount(con, std::move(table), "Benutzer");
}

void cmdCustomerList(const Args& args, const Console& con) {
  auto opened = openDBAndConfig(dropList(args), con);
  std::vector<std::vector<std::string>> table{{"ID", "NAME", "FIRMA", "E-MAIL", "AKTIV"}};
  if (auto rows = opened.db->exec(kCustomers); rows)
    for (int r = 0; r < rows->size(); ++r) {
      // An empty company is shown as a dash, so that the column does not look skipped.
      auto company = rows->get<std::string>(r, 3);
      table.push_back({std::to_string(rows->get<uint64_t>(r, 0)),
                       rows->get<std::string>(r, 1) + " " + rows->get<std::string>(r, 2),
                       company.empty() ? "—" : company, rows->get<std::string>(r, 4),
                       con.bool_mark(rows->get<bool>(r, 5))});
    }
  printTableWithCount(con, std::move(table), "Kunden");
}

void cmdSiteList(const Args& args, const Console& con) {
  auto opened = openDBAndConfig(dropList(args), con);
  std::vector<std::vector<std::string>> table{
      {"ID", "DOMAIN", "BENUTZER", "SERVER", "AKTIV", "STAGING"}};
  if (auto rows = opened.db->exec(kSites); rows)
    for (int r = 0; r < rows->size(); ++r)
      table.push_back({std::to_string(rows->get<uint64_t>(r, 0)), rows->get<std::string>(r, 1),
                       rows->get<std::string>(r, 2), std::to_string(rows->get<uint64_t>(r, 3)),
                       con.bool_mark(rows->get<bool>(r, 4)), con.bool_mark(rows->get<bool>(r, 5))});
  printTableWithCount(con, std::move(table), "Websites");
}

}  // namespace zorvik::ctl
