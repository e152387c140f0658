/*
 * Stands in for a Plesk server in import tests: each query text is a key, and the client's
 * tab-separated output is its value. PleskSource gathers these answers with the password, key and
 * mail files. One install registers them as ready commands, the other writes them as files for
 * shell scripts that look the query up again. Both work from what the struct holds at that moment,
 * so answers must be given before install. A query left without an answer is how a schema lacking
 * those columns is played, and SamplePlesk uses this for DNS and FTP.
 */
#pragma once
// A Plesk server as its analysis sees it: what the MySQL client prints for
// each query of psa, the administrator password file, the mail password
// key and the per-mailbox files. Installed into a command table (the
// analysis alone) or into the sshd stand-in, where small programs of bin/
// play the source's own: `sudo` runs its command in a fresh environment,
// `cat` reads absolute paths below the fixture root, `plesk` is missing
// and `mysql` answers only the administrator with the password of
// .psa.shadow in MYSQL_PWD, writing every argument list it gets to
// mysql.log.

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "handlers/imports/plesk_analysis.h"
#include "support/command_table.h"
#include "support/source_sshd.h"

namespace zorvik::testing {

namespace plesk_sql {
// The bin/mysql script compares the whole query text, so a constant here has to equal the
// analysis's own byte for byte. Adjacent literals join with nothing between them, hence the space
// at the end of each piece.
inline constexpr std::string_view kClients =
    "SELECT c.id, c.login, c.pname, c.cname, c.email, IFNULL(c.type,''), IFNULL(c.parent_id,0) "
    "FROM "
    "clients c";
// Fills the type and parent places with '' and '0', so rows keep the seven columns of kClients.
inline constexpr std::string_view kClientsLegacy =
    "SELECT c.id, c.login, c.pname, c.cname, c.email, '', '0' FROM clients c";
inline constexpr std::string_view kDomains =
    "SELECT d.id, d.name, d.cl_id FROM domains d WHERE d.cl_id IS NOT NULL";
// The LEFT JOIN keeps domains without a hosting row; they come out with an empty www_root and
// traffic 0.
inline constexpr std::string_view kHosting =
    "SELECT d.id, d.name, IFNULL(h.www_root,''), IFNULL(h.real_traffic,0) FROM domains d LEFT JOIN "
    "hosting h ON h.dom_id = d.id WHERE d.cl_id IS NOT NULL";
inline constexpr std::string_view kTypes =
    "SELECT id, IFNULL(htype,'') FROM domains WHERE cl_id IS NOT NULL";
inline constexpr std::string_view kTypesOfHosting = "SELECT dom_id, IFNULL(htype,'') FROM hosting";
inline constexpr std::string_view kForwarding = "SELECT dom_id, url FROM forwarding";
inline constexpr std::string_view kAddresses =
    "SELECT h.dom_id, ia.ip_address FROM hosting h JOIN IP_Addresses ia ON ia.id = h.ip_address_id";
inline constexpr std::string_view kWebspaces =
    "SELECT id, IFNULL(webspace_id,0) FROM domains WHERE cl_id IS NOT NULL";
inline constexpr std::string_view kPlans =
    "SELECT s.object_id, t.name FROM Subscriptions s JOIN PlansSubscriptions ps ON "
    "ps.subscription_id "
    "= s.id JOIN Templates t ON t.id = ps.plan_id WHERE s.object_type = 'domain'";
inline constexpr std::string_view kAliases =
    "SELECT da.name, d.name FROM domain_aliases da JOIN domains d ON da.dom_id = d.id";
inline constexpr std::string_view kParents =
    "SELECT id, IFNULL(parent_dom_id,0) FROM domains WHERE cl_id IS NOT NULL AND parent_dom_id IS "
    "NOT "
    "NULL AND parent_dom_id <> 0";
inline constexpr std::string_view kPHP =
    "SELECT d.name, h.php_handler_id FROM domains d JOIN hosting h ON h.dom_id = d.id";
inline constexpr std::string_view kMailboxes =
    "SELECT m.mail_name, m.dom_id, a.password, a.type, IFNULL(m.mbox_quota,-1) FROM mail m JOIN "
    "accounts a ON m.account_id = a.id WHERE m.postbox = 'true'";
inline constexpr std::string_view kIdentities =
    "SELECT u.username, i.name, i.email, IFNULL(i.signature,''), IFNULL(i.`reply-to`,''), "
    "IFNULL(i.bcc,''), i.standard, IFNULL(i.html_signature,0) FROM roundcubemail.identities i JOIN "
    "roundcubemail.users u ON u.user_id = i.user_id WHERE i.del = 0";
inline constexpr std::string_view kContacts =
    "SELECT u.username, IFNULL(c.name,''), IFNULL(c.firstname,''), IFNULL(c.surname,''), "
    "IFNULL(c.email,''), IFNULL(c.vcard,'') FROM roundcubemail.contacts c JOIN roundcubemail.users "
    "u "
    "ON u.user_id = c.user_id WHERE c.del = 0";
inline constexpr std::string_view kForwarders =
    "SELECT m.mail_name, m.dom_id, mr.address FROM mail m JOIN mail_redir mr ON mr.mn_id = m.id";
// Gives one row per database user, so a database with two users appears twice. One without users
// still appears once, with empty login, password and type.
inline constexpr std::string_view kDatabases =
    "SELECT db.name, db.dom_id, IFNULL(du.login,''), IFNULL(a.password,''), IFNULL(a.type,'') FROM "
    "data_bases db LEFT JOIN db_users du ON du.db_id = db.id LEFT JOIN accounts a ON du.account_id "
    "= "
    "a.id";
inline constexpr std::string_view kDNS =
    "SELECT r.type, r.host, r.val, IFNULL(r.ttl,3600), z.name FROM dns_recs r JOIN dns_zone z ON "
    "r.dns_zone_id = z.id";
// Differs from kDNS only in the join column, zone_id instead of dns_zone_id.
inline constexpr std::string_view kDNSLegacy =
    "SELECT r.type, r.host, r.val, IFNULL(r.ttl,3600), z.name FROM dns_recs r JOIN dns_zone z ON "
    "r.zone_id = z.id";
inline constexpr std::string_view kFTP =
    "SELECT su.login, a.password, su.home, wu.dom_id FROM web_users wu JOIN sys_users su ON su.id "
    "= "
    "wu.sys_user_id JOIN accounts a ON a.id = su.account_id";
// Takes login, password and home from web_users itself, in the column order of kFTP.
inline constexpr std::string_view kFTPLegacy =
    "SELECT wu.login, wu.passwd, wu.home, wu.dom_id FROM web_users wu";
// CONCAT_WS skips NULL arguments, and TRIM removes the space that empty ones would leave behind
// the command.
inline constexpr std::string_view kCron =
    "SELECT st.minute, st.hour, st.dayOfMonth, st.month, st.dayOfWeek, TRIM(CONCAT_WS(' ', "
    "st.command, st.arguments)), h.dom_id FROM ScheduledTasks st JOIN hosting h ON h.sys_user_id = "
    "st.sysUserId WHERE st.isActive = 1 AND st.type = 'exec'";
// The seventh column is owner_id where kCron has the hosting's dom_id, and inactive tasks are not
// filtered out.
inline constexpr std::string_view kCronLegacy =
    "SELECT c.minute, c.hour, c.dom, c.month, c.dow, c.command, c.owner_id FROM ScheduledTasks c";
}  // namespace plesk_sql

// Plesk's "$AES-128-CBC$iv$ciphertext" of a password under key (16 bytes).
inline std::string PleskEncrypt(std::string_view password, std::string_view key) {
  // A fixed IV makes the result repeatable: the same password and key give the same text. It is
  // written into the result, so a reader takes it from there.
  const unsigned char iv[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL reads 16 bytes from key.data() without being told a length, so a shorter key would be
  // read past its end.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), iv);
  // CBC padding adds 1 to 16 bytes, which the 32 spare ones cover. The 11 bytes of "Sommer2024!"
  // become 16.
  std::vector<unsigned char> ct(password.size() + 32);
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, ct.data(), &n, reinterpret_cast<const unsigned char*>(password.data()),
                    int(password.size()));
  // The padded last block goes behind the n bytes already written; for an 11-byte password n is 0
  // and tail is 16, and their sum is the ciphertext's length.
  EVP_EncryptFinal_ex(ctx, ct.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  auto b64 = [](const unsigned char* p, size_t len) {
    // EVP_EncodeBlock writes a closing NUL as well, hence the + 1; the resize to its return value
    // cuts that off. The 16 bytes of the IV need 25 places and leave 24 characters.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(len))));
    return out;
  };
  return "$AES-128-CBC$" + b64(iv, 16) + "$" + b64(ct.data(), size_t(n + tail));
}

// Like sudo: "-u user" chooses the user, the environment is reset.
inline constexpr std::string_view kFakeSudo =
    "#!/bin/sh\n[ \"$1\" = -u ] && shift 2\nexec env -i PATH=\"$PATH\" \"$@\"\n";

// One server's state, filled by a test and then installed; install is const, so the same source
// can be installed more than once.
struct PleskSource {
  std::map<std::string, std::string, std::less<>> psa;  // query, the client's output
  // Used by the sshd install alone. The script reads it through $(...), which drops the final
  // newline, so MYSQL_PWD has to be "Psa-Admin-7" without one.
  std::string shadow = "Psa-Admin-7\n";
  std::string secret_key;  // the file's content; empty: no file
  // file is a path below the mailbox's directory and may contain a subdirectory, as
  // ".spamassassin/user_prefs" does.
  struct MailFile {
    std::string domain, mailbox, file, content;
  };
  std::vector<MailFile> mail_files;

  // A second answer to the same query replaces the first, so a test can start from SamplePlesk and
  // change single results.
  PleskSource& answer(std::string_view sql, std::string out) {
    psa[std::string(sql)] = std::move(out);
    return *this;
  }

  void install(CommandTable& table) const {
    const bool sudo = table.user() != "root";
    // The command comes from the analysis's own PsaCommand, so its quoting and sudo form cannot
    // drift apart from what is registered here.
    for (const auto& [sql, out] : psa) table.on(handlers::imports::PsaCommand(sql, sudo), out);
    if (!secret_key.empty())
      table.on(std::string(sudo ? "sudo " : "") + "cat /etc/psa/private/secret_key 2>/dev/null",
               secret_key);
    // Registered without a sudo prefix whichever user the table has, unlike the key file above.
    for (const auto& f : mail_files)
      table.on("cat /var/qmail/mailnames/" + text::shell_quote(f.domain) + "/" +
                   text::shell_quote(f.mailbox) + "/" + f.file + " 2>/dev/null",
               f.content);
  }

  void install(SourceSshd& sshd) const {
    const std::string root = sshd.fixture_root();
    int n = 0;
    for (const auto& [sql, out] : psa) {
      // The number only ties a query file to its output: the script finds the .sql with equal text
      // and prints the .tsv of the same name.
      const std::string name = "psa/q" + std::to_string(n++);
      sshd.write_file(name + ".sql", sql);
      sshd.write_file(name + ".tsv", out);
    }
    sshd.write_file("etc/psa/.psa.shadow", shadow);
    if (!secret_key.empty()) sshd.write_file("etc/psa/private/secret_key", secret_key);
    for (const auto& f : mail_files)
      sshd.write_file("var/qmail/mailnames/" + f.domain + "/" + f.mailbox + "/" + f.file,
                      f.content);
    const std::string head = "#!/bin/sh\nROOT=" + text::shell_quote(root) + "\n";
    // Only PATH survives env -i, so a MYSQL_PWD set in front of sudo is gone when mysql checks it;
    // it has to be set behind sudo.
    sshd.write_file("bin/sudo", kFakeSudo, true);
    // The loop's list is fixed before its first round, so each round can shift one argument off
    // the front and append it, perhaps rewritten, at the end; after the last round the order is
    // the original one. A path missing below the root stays as it was. /bin/cat is named in full
    // so that the script does not call itself.
    sshd.write_file("bin/cat", head + R"sh(for a do
  shift
  case $a in /*) [ -e "$ROOT$a" ] && a="$ROOT$a" ;; esac
  set -- "$@" "$a"
done
exec /bin/cat "$@"
)sh",
                    true);
    // Logging comes before parsing, so refused calls are in mysql.log too. The query must follow
    // -Ne, an unknown option exits with 7, and other words are skipped. A query without a file
    // ends in the unknown-column error and status 1.
    sshd.write_file(
        "bin/mysql",
        head +
            R"sh({ printf 'mysql'; for a do printf ' [%s]' "$a"; done; echo; } >>"$ROOT/mysql.log"
user= sql=
while [ $# -gt 0 ]; do
  case $1 in
    -u) user=$2; shift 2 ;;
    -Ne) sql=$2; shift 2 ;;
    -*) echo "mysql: unknown option '$1'" >&2; exit 7 ;;
    *) shift ;;
  esac
done
if [ "$user" != admin ] || [ "${MYSQL_PWD-}" != "$(/bin/cat "$ROOT/etc/psa/.psa.shadow")" ]; then
  echo "ERROR 1045 (28000): Access denied for user '${user:-root}'@'localhost'" >&2
  exit 1
fi
for f in "$ROOT"/psa/*.sql; do
  [ "$(/bin/cat "$f")" = "$sql" ] && exec /bin/cat "${f%.sql}.tsv"
done
echo "ERROR 1054 (42S22): Unknown column in 'field list'" >&2
exit 1
)sh",
        true);
  }
};

inline constexpr std::string_view kSampleKey = "0123456789abcdef";

// A Plesk host with three webspaces of four clients, the relations the
// classification tells apart, mail with each password form, and a schema
// on which the newer DNS and FTP queries fail.
inline PleskSource SamplePlesk() {
  using namespace plesk_sql;
  PleskSource s;
  // The file ends in a newline, while the passwords below are encrypted under the 16 bytes alone.
  s.secret_key = std::string(kSampleKey) + "\n";
  // Client 3 names client 4 as parent, whose row comes later. Client 2 has blanks around its name
  // and an empty contact.
  s.answer(kClients,
           "1\tacme\tAcme GmbH\tAnna Berg\tanna@acme.example\tclient\t0\n"
           "2\tresel\t  Reseller Ltd \t\tsales@resel.example\treseller\t0\n"
           "3\tkid\tKid AG\tKarl von Kind\tkarl@kid.example\tclient\t4\n"
           "4\tlate\tLate Ltd\tLena Late\tlena@late.example\treseller\t0\n");
  // Domain 40 belongs to client 99, which the client list does not have.
  s.answer(kDomains,
           "10\tacme.example\t1\n"
           "11\tblog.acme.example\t1\n"
           "12\twww.acme.example\t1\n"
           "13\tacme-shop.example\t1\n"
           "16\tacme.org\t1\n"
           "20\tresel.example\t2\n"
           "30\tkid.example\t3\n"
           "31\tkidshop.example\t3\n"
           "40\torphan.example\t99\n");
  // Domains 10 and 12 share one document root, 11 and 31 lie inside another domain's directory,
  // and 13 and 16 have none.
  s.answer(kHosting,
           "10\tacme.example\t/var/www/vhosts/acme.example/httpdocs/\t0\n"
           "11\tblog.acme.example\t/var/www/vhosts/acme.example/blog\t0\n"
           "12\twww.acme.example\t/var/www/vhosts/acme.example/httpdocs/\t0\n"
           "13\tacme-shop.example\t\t0\n"
           "16\tacme.org\t\t0\n"
           "20\tresel.example\t/var/www/vhosts/resel.example/httpdocs\t0\n"
           "30\tkid.example\t/var/www/vhosts/kid.example/httpdocs\t0\n"
           "31\tkidshop.example\t/var/www/vhosts/kid.example/shop\t0\n"
           "40\torphan.example\t/var/www/vhosts/orphan.example/httpdocs\t0\n");
  s.answer(kTypes,
           "10\tvrt_hst\n11\tvrt_hst\n12\tnone\n13\tstd_fwd\n16\tnone\n20\tvrt_hst\n30\tvrt_hst\n"
           "31\tvrt_hst\n40\tvrt_hst\n");
  s.answer(kForwarding, "13\thttps://acme.example/shop\n");
  s.answer(kAddresses, "10\t203.0.113.5\n20\t203.0.113.7\n30\t198.51.100.9\n");
  s.answer(kWebspaces, "10\t0\n11\t10\n12\t10\n13\t10\n16\t10\n20\t0\n30\t0\n31\t30\n40\t0\n");
  s.answer(kPlans, "10\tBusiness\n20\t Gold \n30\tBasic\n");
  // acme.org is also domain 16 above, while acme.net exists as an alias only.
  s.answer(kAliases, "acme.org\tacme.example\nacme.net\tacme.example\n");
  s.answer(kParents, "31\t30\n");
  s.answer(kPHP,
           "acme.example\tplesk-php82-fpm\nblog.acme.example\tplesk-php74-fastcgi\n"
           "resel.example\tfastcgi\nkid.example\tplesk-php8-fpm\n");
  // The client prints a backslash as two, so the first password is Geheim\Wort. The mailbox "lost"
  // belongs to no listed domain.
  s.answer(kMailboxes,
           "info\t10\tGeheim\\\\Wort\tplain\t-1\n"
           "Sales\t10\t" +
               PleskEncrypt("Sommer2024!", kSampleKey) +
               "\tsym\t1048576\n"
               "old\t10\t$1$salt$abcdefghijklmnopqrstuv\tcrypt\t0\n"
               "lost\t99\tx\tplain\t-1\n");
  // The signature holds a backslash and an n, the client's way of printing a line break inside a
  // value.
  s.answer(kIdentities,
           "info@acme.example\tAnna Berg\tinfo@acme.example\tGruss\\nAnna\t\t\t1\t0\n"
           "nobody@nowhere.example\tX\tx@nowhere.example\t\t\t\t1\t0\n");
  s.answer(kContacts,
           "info@acme.example\tBob\tBob\tBauer\tbob@b.example\t"
           "BEGIN:VCARD\\nORG:Bauer AG;Einkauf\\nTEL;TYPE=work:+49 30 1234\\nEND:VCARD\n");
  s.answer(kForwarders, "info\t10\tanna@elsewhere.example\ninfo\t10\tboss@elsewhere.example\n");
  s.answer(kDatabases,
           "acme_wp\t10\twpuser\twp-Pass1\tplain\n"
           "acme_wp\t10\twpro\t" +
               PleskEncrypt("ro-Pass2", kSampleKey) +
               "\tsym\n"
               "acme_old\t10\t\t\t\n");
  // kDNS gets no answer and so fails, which leaves this query to deliver the records. They mix a
  // lower-case type, "@", and names with a closing dot.
  s.answer(kDNSLegacy,
           "a\t@\t203.0.113.5\t0\tacme.example\n"
           "MX\tacme.example.\tmail.acme.example.\t86400\tacme.example\n");
  s.answer(kFTPLegacy, "acmeftp\tftp-Pass3\t/var/www/vhosts/acme.example\t10\n");
  s.answer(kCron, "*/5\t*\t*\t*\t*\t/usr/bin/php /var/www/vhosts/acme.example/cron.php\t10\n");
  // The preferences repeat required_score, once indented and once negative. The directory is
  // "sales" where the mailbox row says "Sales", and its sieve file exists but is empty.
  s.mail_files = {
      {"acme.example", "info", ".spamassassin/user_prefs",
       "# prefs\nrequired_score 6\n  required_score 4.5\nrequired_score -1\n"},
      {"acme.example", "info", ".dovecot.sieve", "require \"fileinto\";\n"},
      {"acme.example", "sales", ".dovecot.sieve", ""},
  };
  return s;
}

}  // namespace zorvik::testing
