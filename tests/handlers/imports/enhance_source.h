#pragma once
// An Enhance control server as its analysis sees it: what psql prints for
// each query of the orchd database. Installed into a command table or into
// the sshd stand-in, where bin/sudo runs its command (after "-u user") in a
// fresh environment and bin/psql answers the query of its -c option when
// asked for the orchd database in CSV, writing its arguments to psql.log.

#include <map>
#include <string>
#include <string_view>

#include "base/text.h"
#include "handlers/imports/enhance_analysis.h"
#include "plesk_source.h"
#include "support/command_table.h"
#include "support/source_sshd.h"

namespace zorvik::testing {

namespace enhance_sql {
inline constexpr std::string_view kOrgs =
    "SELECT o.id, o.name, COALESCE((SELECT l.email FROM members m JOIN logins l ON l.id = "
    "m.login_id WHERE m.org_id = o.id LIMIT 1), '') FROM orgs o";
inline constexpr std::string_view kWebsites =
    "SELECT w.id, w.org_id, COALESCE(w.unix_user, ''), COALESCE(w.php_version, 'php82'), "
    "d.domain, COALESCE(s.primary_ip, '')\n\t\t FROM websites w\n\t\t JOIN domain_mappings dm ON "
    "dm.website_id = w.id\n\t\t JOIN domains d ON d.id = dm.domain_id\n\t\t LEFT JOIN servers s ON "
    "s.id = w.server_id";
inline constexpr std::string_view kEmails =
    "SELECT e.id, e.website_id, e.address, COALESCE(e.quota, 0), COALESCE(e.has_mailbox, false), "
    "COALESCE(e.forwarders::text, '{}')\n\t\t FROM emails e";
inline constexpr std::string_view kFTP =
    "SELECT f.id, f.account, COALESCE(f.home_dir, ''), f.website_id FROM ftp_users f";
inline constexpr std::string_view kDatabases = "SELECT m.id, m.name, m.website_id FROM mysql_dbs m";
inline constexpr std::string_view kCron =
    "SELECT c.id, c.website_id, c.cmd, c.schedule FROM cron_jobs c";
}  // namespace enhance_sql

struct EnhanceSource {
  std::map<std::string, std::string, std::less<>> orchd;  // query, psql's output

  EnhanceSource& answer(std::string_view sql, std::string out) {
    orchd[std::string(sql)] = std::move(out);
    return *this;
  }

  void install(CommandTable& table) const {
    for (const auto& [sql, out] : orchd)
      table.on(handlers::imports::enhance::PsqlCommand(sql, table.user() != "root"), out);
  }

  void install(SourceSshd& sshd) const {
    int n = 0;
    for (const auto& [sql, out] : orchd) {
      const std::string name = "orchd/q" + std::to_string(n++);
      sshd.write_file(name + ".sql", sql);
      sshd.write_file(name + ".csv", out);
    }
    const std::string head = "#!/bin/sh\nROOT=" + text::shell_quote(sshd.fixture_root()) + "\n";
    sshd.write_file("bin/sudo", kFakeSudo, true);
    sshd.write_file(
        "bin/psql",
        head + R"sh({ printf 'psql'; for a do printf ' [%s]' "$a"; done; echo; } >>"$ROOT/psql.log"
db= sql= csv=
while [ $# -gt 0 ]; do
  case $1 in
    -d) db=$2; shift 2 ;;
    -c) sql=$2; shift 2 ;;
    -P) shift 2 ;;
    --csv) csv=1; shift ;;
    *) shift ;;
  esac
done
[ "$db" = orchd ] && [ -n "$csv" ] || { echo "psql: bad call" >&2; exit 2; }
for f in "$ROOT"/orchd/*.sql; do
  [ "$(/bin/cat "$f"; echo .)" = "$sql." ] && exec /bin/cat "${f%.sql}.csv"
done
echo "ERROR:  relation does not exist" >&2
exit 1
)sh",
        true);
  }
};

// Two organisations, one website of the first with two domains, mail with
// and without a mailbox, FTP, a database and a cron job with a pipe.
inline EnhanceSource SampleEnhance() {
  using namespace enhance_sql;
  EnhanceSource s;
  s.answer(kOrgs,
           "0a1b2c3d-0000-4000-8000-000000000001|Müller Bau GmbH|info@mueller.example\n"
           "9f8e7d6c-0000-4000-8000-000000000002||\n");
  s.answer(kWebsites,
           "w-1|0a1b2c3d-0000-4000-8000-000000000001|mueller|php81|mueller.example|203.0.113.20\n"
           "w-1|0a1b2c3d-0000-4000-8000-000000000001|mueller|php81|alias.example|203.0.113.20\n"
           "w-2|0a1b2c3d-0000-4000-8000-000000000001|m2|php85|shop.example|\n"
           "w-9|unknown-org|x|php82|lost.example|\n");
  s.answer(kEmails,
           "e1|w-1|info@mueller.example|1073741824|t|\"{boss@x.example, chef@x.example}\"\n"
           "e2|w-1|fwd@mueller.example|0|f|{anna@x.example}\n"
           "e3|w-2|small@shop.example|500000|true|{}\n"
           "e4|w-9|x@lost.example|0|t|{}\n");
  s.answer(kFTP, "f1|mueller_ftp|/var/www/mueller|w-1\nf2|lost|/x|w-9\n");
  s.answer(kDatabases, "d1|mueller_wp|w-1\n");
  s.answer(kCron, "c1|w-1|\"php /var/www/cron.php | logger -t cron\"|*/5 * * * *\n");
  return s;
}

}  // namespace zorvik::testing
