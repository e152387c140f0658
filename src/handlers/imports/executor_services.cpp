// The per-site services of an import: databases, mailboxes and their mail,
// forwarders, FTP accounts, the DNS zone and cron jobs.

#include <algorithm>
#include <type_traits>

#include "agent/client.h"
#include "agent/database_endpoints.h"
#include "agent/dns_endpoints.h"
#include "agent/file_endpoints.h"
#include "agent/ftp_endpoints.h"
#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/tool_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/tables.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/executor_rows.h"
#include "log/log.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/rules.h"

namespace zorvik::handlers::imports {

namespace {

// Names are upper case and compared exactly, so executeDNS raises a record's type before looking
// it up. A type missing here, such as SOA, is skipped with a warning.
constexpr std::string_view kDNSTypes[] = {"A",  "AAAA", "CAA", "CNAME", "DS",    "MX",   "NAPTR",
                                          "NS", "PTR",  "SPF", "SRV",   "SSHFP", "TLSA", "TXT"};

// A password the agent can take: no control characters (they would end a
// line of the password files).
bool usablePassword(std::string_view p) { return !p.empty() && !text::has_control(p); }

// An address that may name a mailbox and its maildir: the mail pattern, and
// no dot at the start of the local part and no "..", so it stays one
// directory on both servers.
bool validMailbox(std::string_view address) {
  if (!Matches(Pattern::MailAddress, address)) return false;
  // Both halves of the address become directory names in maildirTarget, so a leading dot in either
  // half and ".." anywhere are refused after the pattern has matched.
  return !address.starts_with('.') && address.find("..") == std::string_view::npos &&
         address.find("@.") == std::string_view::npos;
}

// FTP logins of the source panels: letters and digits first, then also
// ".", "_", "-" and "@" (cPanel's user@domain), at most 64.
bool validFTPLogin(std::string_view login) {
  // The empty case must be settled here, because front() below needs at least one character.
  if (login.empty() || login.size() > 64) return false;
  // Plain ASCII ranges keep the test independent of the locale and well defined for negative char
  // values, which isalnum is not.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(login.front())) return false;
  return std::ranges::all_of(
      login, [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-' || c == '@'; });
}

// A Sieve script: lines of text; tabs and line ends are its only controls.
bool validSieve(std::string_view script) {
  return std::ranges::none_of(script, [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20,
    // so the range test needs the unsigned value.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f;
  });
}

// Replaces in place, left to right. The search resumes after the inserted text, so a replacement
// that contains the searched text is not replaced again and the loop ends.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty search string matches at every position, so the loop would never finish.
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Source paths of a Plesk site in their place on the target; the site's
// folder named by its ASCII form or as the plan gives the domain.
std::string rewriteSitePaths(std::string s, std::string_view domain, std::string_view user) {
  // Without a domain the folder prefix would be just "/var/www/vhosts/", which matches the paths
  // of every site.
  if (domain.empty()) return s;
  const std::string home = "/var/www/customers/" + std::string(user);
  auto move = [&](std::string_view name) {
    const std::string vhost = "/var/www/vhosts/" + std::string(name);
    // The longer path goes first. For user u1, "/var/www/vhosts/example.com/httpdocs/a.php"
    // becomes "/var/www/customers/u1/public_html/a.php", while "/var/www/vhosts/example.com/logs"
    // becomes "/var/www/customers/u1/logs". In the other order the first would end up under
    // "httpdocs" in the new home.
    replaceAll(s, vhost + "/httpdocs", home + "/public_html");
    replaceAll(s, vhost, home);
  };
  const std::string ascii = foldedDomain(domain);
  move(ascii);
  if (domain != ascii) move(domain);
  return s;
}

// Drops every trailing dot, so "example.com." gives "example.com". A string of dots alone gives an
// empty one, which rewriteSitePaths takes as nothing to rewrite.
std::string withoutFinalDot(std::string_view s) {
  while (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

// A record-set owner the zone may hold: DNS name characters (and the
// wildcard), the zone itself or below it.
bool ownerInZone(std::string_view owner, std::string_view zone) {
  // Only lower-case letters pass, so the caller has to fold the owner first, as executeDNS does.
  const bool chars = std::ranges::all_of(owner, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == '*';
  });
  if (!chars || owner.find("..") != std::string_view::npos) return false;
  return owner == zone || owner.ends_with("." + std::string(zone));
}

}  // namespace

// The password the agent now holds for an earlier run's row, sealed in
// its column; a failure leaves the old one and is logged.
template <class Row>
void Executor::keepPassword(uint64_t id, std::string_view password, std::string_view what) {
  const std::string sealed = seal(password, what);
  // An empty result from seal counts as failure; writing it would wipe the password stored before.
  if (sealed.empty()) return;
  // The branch is picked at compile time because the two models name their password column
  // differently. Any Row other than Database takes the Mailbox branch, so a third model needs a
  // branch of its own.
  auto stored = [&]() -> Result<int64_t> {
    if constexpr (std::is_same_v<Row, models::Database>)
      return db::update_id<models::Database>(*db_, id,
                                             {{&models::Database::db_password_enc, sealed}});
    else
      return db::update_id<models::Mailbox>(*db_, id, {{&models::Mailbox::password_enc, sealed}});
  }();
  if (!stored)
    log::warn("import: password not stored", {{"object", what}, {"error", stored.error()}});
}

// --- databases ----------------------------------------------------------------

Status Executor::executeDatabase(const CallContext& ctx, const DatabasePlan& plan,
                                 uint64_t subscription_id, uint64_t customer_id,
                                 const SitePlan& site, ExecuteResult& result) {
  // A plan without a user gets one named after the database, and that name must then pass the user
  // pattern as well.
  const std::string user = plan.user.empty() ? plan.name : plan.user;
  if (!Matches(Pattern::DatabaseName, plan.name))
    return fail("invalid database name " + text::quote(plan.name));
  if (!Matches(Pattern::DatabaseUser, user))
    return fail("invalid database user " + text::quote(user));

  std::string password = plan.password;
  if (plan.needs_reset || !usablePassword(password)) {
    auto made = randomPassword(16);
    if (!made) return fail(made.error());
    password = std::move(*made);
  }

  // The result has two layers: the outer one is empty when the query failed, the inner one when no
  // row was found. Both must be checked before the row is read. The name is compared without
  // regard to case, so "Shop" finds "shop".
  auto earlier =
      earlierRow(*db_, db::Query<models::Database>().where("lower(name) = lower($1)", {plan.name}));
  if (!earlier) return fail(earlier.error());
  // Ownership is settled before the agent is called, so another customer's database is neither
  // changed nor filled with this import's data.
  if (*earlier && (*earlier)->customer_id != customer_id)
    return fail("database " + plan.name + " belongs to another customer");

  bool password_set = false;
  if (agent_) {
    auto made = agent::CreateDatabase(
        *agent_, ctx, {.db_name = plan.name, .db_user = user, .db_password = password});
    // A database that already exists is accepted, so a repeated import can go on to the record and
    // the data.
    if (!made && !isAlreadyExists(&made.error()))
      return fail(made.error().wrap("agent create database"));
    // True only when the agent created the database with this password. If it already existed, the
    // password stored for an earlier row must stay.
    password_set = made.has_value();
  }

  if (*earlier) {
    if (password_set) keepPassword<models::Database>((*earlier)->id, password, plan.name);
  } else {
    models::Database row{.subscription_id = subscription_id,
                         .customer_id = customer_id,
                         .server_id = ServerID,
                         .name = plan.name,
                         .db_user = user,
                         .db_password_enc = seal(password, plan.name)};
    if (auto st = db::insert(*db_, row); !st)
      return fail(st.error().wrap("create database record"));
    ++result.databases_created;
  }
  progress("database", plan.name, "done", "");

  // Without an agent only the record is kept; no data can be moved.
  if (!agent_) return {};
  bool dumped = false;
  if (site.sql_dumps) {
    for (const auto& dump : *site.sql_dumps) {
      // Several dumps may carry the same database name, and they are imported in plan order. An
      // empty dump does not count, so a database with nothing but empty dumps still goes to the
      // SSH transfer below.
      if (dump.db_name != plan.name || dump.content.empty()) continue;
      // Set before the import runs, so a dump that fails is reported but does not lead to a second
      // transfer over SSH on top of a half-loaded database.
      dumped = true;
      if (auto st = agent::ImportDatabaseDump(*agent_, ctx, plan.name, dump.content); !st)
        itemFailed(result, "database", plan.name,
                   "import SQL dump for " + plan.name + ": " + st.error().message());
    }
  }
  if (!dumped && !SourceHost.empty() && !SourceUser.empty()) {
    log::info("importing database via SSH pipe on agent",
              {{"db", plan.name}, {"host", SourceHost}});
    auto st = agent::ImportDatabaseViaSSH(*agent_, ctx,
                                          {.db_name = plan.name,
                                           .source_host = SourceHost,
                                           .source_port = SourcePort,
                                           .source_user = SourceUser,
                                           .ssh_password = SourcePassword,
                                           .ssh_key_b64 = SourceSSHKeyB64});
    if (!st) {
      // The database and its record exist by now, so a failed transfer is counted and reported on
      // the item, and the method still returns success.
      ++result.data_copy_failures;
      itemFailed(result, "database", plan.name,
                 "NO database data transferred for " + plan.name +
                     " (SSH import failed): " + st.error().message());
    } else {
      log::info("database imported via SSH pipe", {{"db", plan.name}});
    }
  }
  return {};
}

// --- mail ---------------------------------------------------------------------

Status Executor::executeMailbox(const CallContext& ctx, const MailboxPlan& plan,
                                uint64_t customer_id, uint64_t subscription_id, uint64_t domain_id,
                                ExecuteResult& result) {
  // The ASCII form is used for the agent, the queries and the record; the plan's spelling is kept
  // for messages and progress.
  const std::string address = asciiAddress(plan.address);
  if (!validMailbox(address)) return fail("invalid email address: " + text::quote(plan.address));

  // After this choice exactly one of the two is filled: a clear password from the plan or made
  // here, or the source's hash passed on unchanged.
  std::string password, hash;
  bool reset = plan.needs_reset;
  // A usable clear password wins even when the plan asks for a reset; the reset flag then still
  // leads to the notice at the end.
  if (usablePassword(plan.password_plain)) {
    password = plan.password_plain;
  } else if (!plan.needs_reset && plan.dovecot_hash.starts_with('{') &&
             !text::has_control(plan.dovecot_hash)) {
    // With a hash the mailbox keeps its old password, but the clear text is unknown, so nothing is
    // sealed into the record.
    hash = plan.dovecot_hash;
  } else {
    auto made = randomPassword(16);
    if (!made) return fail(made.error());
    password = std::move(*made);
    // Nobody knows a password made here, so the owner has to be told even if the plan asked for no
    // reset.
    reset = true;
  }

  auto earlier =
      earlierRow(*db_, db::Query<models::Mailbox>().where("lower(email) = lower($1)", {address}));
  if (!earlier) return fail(earlier.error());
  if (*earlier && (*earlier)->customer_id != customer_id)
    return fail("mailbox " + address + " belongs to another customer");

  bool password_set = false;
  if (agent_) {
    auto made = agent::CreateMailbox(
        *agent_, ctx,
        {.email = address, .password = password, .password_hash = hash, .quota_mb = plan.quota_mb});
    if (!made && !isAlreadyExists(&made.error()))
      return fail(made.error().wrap("agent create mailbox"));
    // A mailbox created from a hash leaves no clear password to store, so an earlier row keeps
    // what it has.
    password_set = made.has_value() && !password.empty();
  }

  const size_t at = address.find('@');
  const std::string domain = at == std::string::npos ? "" : address.substr(at + 1);
  if (*earlier) {
    if (password_set) keepPassword<models::Mailbox>((*earlier)->id, password, address);
  } else {
    // The password column stays empty for a mailbox that came with a hash.
    models::Mailbox row{.subscription_id = subscription_id,
                        .customer_id = customer_id,
                        .email = address,
                        .domain = domain,
                        .quota_mb = plan.quota_mb,
                        .active = true,
                        .password_enc = password.empty() ? "" : seal(password, address)};
    if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create mailbox record"));
    ++result.mailboxes_created;
  }

  progress("mailbox", plan.address, "running", "Transferring emails…");
  // Runs for mailboxes of an earlier run too, so a repeated import copies mail again. A failure
  // marks the item but does not stop the spam settings, the Sieve script or the notice.
  if (auto st = syncMaildir(ctx, address, result); !st) {
    log::warn("maildir sync failed (non-fatal)", {{"email", address}, {"error", st.error()}});
    itemFailed(result, "mailbox", plan.address,
               "maildir sync " + plan.address + ": " + st.error().message());
  } else {
    progress("mailbox", plan.address, "done", "");
  }

  // The settings belong to the domain, while the score comes from a mailbox. The first mailbox
  // with a positive score creates the row; later ones find it and leave it alone, as they do a row
  // that was there before the import.
  if (plan.spam_score > 0 && domain_id != 0) {
    auto spam = earlierRow(*db_, db::Query<models::DomainSpamSettings>().where_eq(
                                 &models::DomainSpamSettings::domain_id, domain_id));
    if (!spam) {
      log::warn("failed to create domain spam settings from migration",
                {{"domain_id", domain_id}, {"error", spam.error()}});
    } else if (!*spam) {
      // Only the header threshold follows the source: a score of 5 gives 5 * 1.2 = 6. The other
      // two are fixed.
      models::DomainSpamSettings row{.domain_id = domain_id,
                                     .reject_threshold = 15,
                                     .greylist_threshold = 4,
                                     .add_header_threshold = plan.spam_score * 1.2,
                                     .greylist_enabled = true};
      if (auto st = db::insert(*db_, row); !st)
        log::warn("failed to create domain spam settings from migration",
                  {{"domain_id", domain_id}, {"error", st.error()}});
      else
        ++result.spam_settings_created;
    }
  }

  if (!plan.sieve_script.empty() && agent_) {
    // A refused script becomes a failed Status without reaching the agent, so both kinds of
    // failure share the log line below and neither fails the mailbox.
    Status st =
        validSieve(plan.sieve_script)
            ? agent::WriteSieveScript(*agent_, ctx, {.email = address, .script = plan.sieve_script})
            : Status(fail("the script holds control characters"));
    if (!st)
      log::warn("failed to write sieve script during migration",
                {{"email", address}, {"error", st.error()}});
    else
      ++result.sieve_scripts_written;
  }

  // Comes last, so the notice goes out only for a mailbox whose account and record are in place.
  if (reset && SendNotifications) sendPasswordResetMail(ctx, address, result);
  return {};
}

// These are Dovecot's own index, log and UID files. They describe the mail store they were written
// for, so they are not carried over to the target. The list is built once and shared by reference.
const std::vector<std::string>& maildirExcludes() {
  static const std::vector<std::string> list = {"dovecot.index*", "dovecot.mailbox.log",
                                                "dovecot-uidlist", "dovecot-uidvalidity*",
                                                "dovecot.list.index*"};
  return list;
}

std::string maildirSource(std::string_view session_type, std::string_view domain,
                          std::string_view local) {
  if (session_type == kSessionCPanel)
    return "/home/*/mail/" + std::string(domain) + "/" + std::string(local) + "/";
  return "/var/qmail/mailnames/" + std::string(domain) + "/" + text::to_lower_ascii(local) +
         "/Maildir/";
}

// Expects parts of an address that passed validMailbox, since they go into the path as they are.
// The final slash is relied on by syncMaildir, which cuts off one character for the conversion.
std::string maildirTarget(std::string_view domain, std::string_view local) {
  return "/var/vmail/" + std::string(domain) + "/" + std::string(local) + "/Maildir/";
}

Status Executor::syncMaildir(const CallContext& ctx, std::string_view given,
                             ExecuteResult& result) {
  // No agent or no source server means there is nothing to copy, which counts as success.
  if (!agent_ || SourceHost.empty()) return {};
  const std::string address = asciiAddress(given);
  const size_t at = address.find('@');
  // The address is split at its first "@", so a second one would end up in the domain directory.
  // The checks are repeated here because the method builds paths from whatever address it is
  // given.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos ||
      !validMailbox(address))
    return fail("invalid email address: " + std::string(given));
  const std::string local(address.substr(0, at));
  const std::string domain(address.substr(at + 1));

  // Reported as a note and not as a failure, so the mailbox itself still counts as done.
  if (SessionType.starts_with("enhance")) {
    result.note(std::string(given) +
                ": mail not copied — where Enhance keeps a mailbox's mail is not known");
    return {};
  }
  const std::string source = maildirSource(SessionType, domain, local);
  const std::string target = maildirTarget(domain, local);

  // The copy is the only step whose failure is returned. The conversion needs the copied files,
  // and the resync follows both so that it sees the final state of the maildir.
  auto st = agent::RsyncFiles(*agent_, ctx,
                              {.source_host = SourceHost,
                               .source_port = SourcePort,
                               .source_user = SourceUser,
                               .source_path = source,
                               .dest_path = target,
                               .ssh_password = SourcePassword,
                               .ssh_key_b64 = SourceSSHKeyB64,
                               .owner_user = "vmail",
                               .excludes = maildirExcludes()});
  if (!st) return fail(st.error().wrap("rsync maildir"));

  if (auto conv = agent::ConvertCourierToDovecot(
          *agent_, ctx,
          {.maildir_path = target.substr(0, target.size() - 1), .owner_user = "vmail"});
      !conv)
    log::warn("courier→dovecot conversion failed (non-fatal)",
              {{"email", address}, {"error", conv.error()}});
  if (auto re = agent::ForceResyncMailbox(*agent_, ctx, address); !re)
    log::warn("force-resync after maildir sync failed (non-fatal)",
              {{"email", address}, {"error", re.error()}});
  return {};
}

Status Executor::executeForwarder(const CallContext& ctx, const ForwarderPlan& plan,
                                  uint64_t customer_id, ExecuteResult& result) {
  const std::string source = asciiAddress(plan.source);
  const std::string destination = asciiAddresses(plan.destination);
  if (!validMailbox(source)) return fail("invalid email address: " + text::quote(plan.source));
  // Destinations may be separated by commas as well as by whatever text::fields splits on. Each
  // must match the mail pattern, empty pieces are passed over, and at least one must remain.
  size_t targets = 0;
  for (auto piece : text::fields(destination)) {
    for (size_t from = 0; from <= piece.size();) {
      size_t comma = piece.find(',', from);
      if (comma == std::string_view::npos) comma = piece.size();
      auto one = piece.substr(from, comma - from);
      if (!one.empty()) {
        if (!Matches(Pattern::MailAddress, one))
          return fail("invalid forwarding destination " + text::quote(plan.destination));
        ++targets;
      }
      from = comma + 1;
    }
  }
  if (targets == 0) return fail("invalid forwarding destination " + text::quote(plan.destination));

  // The first lookup asks who owns the source address, whatever its destination, and must pass
  // before the agent is called. The second, further down, looks for this exact pair, so one
  // customer may hold several rows for one source.
  auto same_source = earlierRow(
      *db_, db::Query<models::Forwarder>().where("lower(source) = lower($1)", {source}));
  if (!same_source) return fail(same_source.error());
  if (*same_source && (*same_source)->customer_id != customer_id)
    return fail("forwarder " + plan.source + " belongs to another customer");

  if (agent_) {
    auto made = agent::CreateForwarder(*agent_, ctx,
                                       {.source = source, .destination = destination});
    if (!made && !isAlreadyExists(&made.error()))
      return fail(made.error().wrap("agent create forwarder"));
  }
  auto earlier = earlierRow(*db_, db::Query<models::Forwarder>().where(
                                  "lower(source) = lower($1) AND lower(destination) = lower($2)",
                                  {source, destination}));
  if (!earlier) return fail(earlier.error());
  if (*earlier) return {};
  models::Forwarder row{
      .customer_id = customer_id, .source = source, .destination = destination};
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create forwarder record"));
  ++result.forwarders_created;
  return {};
}

// --- FTP ----------------------------------------------------------------------

Status Executor::executeFTP(const CallContext& ctx, const FTPPlan& plan, uint64_t customer_id,
                            std::string_view user_name, std::string_view domain,
                            ExecuteResult& result) {
  if (!validFTPLogin(plan.login)) return fail("invalid FTP login " + text::quote(plan.login));
  std::string password = plan.password;
  if (plan.needs_reset || !usablePassword(password)) {
    auto made = randomPassword(16);
    if (!made) return fail(made.error());
    password = std::move(*made);
  }

  // The account stays inside the site's web space: a source path is moved
  // to its place there, anything outside it falls back to public_html.
  const std::string home = "/var/www/customers/" + std::string(user_name);
  const std::string web_root = home + "/public_html";
  // The default also serves accounts whose source home is empty or "/", and those get no note.
  std::string home_dir = web_root;
  if (!plan.home_dir.empty() && plan.home_dir != "/") {
    // The final dot is taken off because the vhost folder has none and would not match. The path
    // is cleaned before the comparison, so that ".." parts cannot lead out of the home behind a
    // matching prefix.
    const std::string moved =
        text::CleanPath(rewriteSitePaths(plan.home_dir, withoutFinalDot(domain), user_name));
    // The slash after home matters: without it "/var/www/customers/u10" would pass as inside
    // "/var/www/customers/u1".
    if (!text::has_control(plan.home_dir) && (moved == home || moved.starts_with(home + "/")))
      home_dir = moved;
    else
      result.note("FTP " + plan.login + ": home " + text::quote(plan.home_dir) +
                  " lies outside the site; " + web_root + " used");
  }

  auto earlier = earlierRow(
      *db_, db::Query<models::FTPAccount>().where("lower(username) = lower($1)", {plan.login}));
  if (!earlier) return fail(earlier.error());
  if (*earlier && (*earlier)->customer_id != customer_id)
    return fail("FTP account " + plan.login + " belongs to another customer");

  if (agent_) {
    if (auto st = agent::CreateFTPAccount(
            *agent_, ctx, {.username = plan.login, .password = password, .home_dir = home_dir});
        !st)
      return fail(st.error().wrap("agent create FTP"));
  }
  // The agent call above is made for an account of an earlier run too; only the record and the
  // count are left alone.
  if (*earlier) return {};
  models::FTPAccount row{
      .customer_id = customer_id, .username = plan.login, .home_dir = home_dir, .active = true};
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create FTP record"));
  ++result.ftp_accounts_created;
  return {};
}

// --- DNS ----------------------------------------------------------------------

Status Executor::executeDNS(const CallContext& ctx, const SitePlan& site, uint64_t customer_id,
                            ExecuteResult& result) {
  if (!agent_ || !site.dns_records || site.dns_records->empty()) return {};
  const std::string domain = foldedDomain(site.domain);
  // Two forms are in use: the zone, its record and the owners end in a dot, while the host name
  // check and the domain lookup take the name without one.
  const std::string zone = domain + ".";
  if (!text::IsHostName(domain)) return fail("invalid domain " + text::quote(site.domain));

  auto earlier =
      earlierRow(*db_, db::Query<models::DNSZone>().where_eq(&models::DNSZone::zone_name, zone));
  if (!earlier) return fail(earlier.error());
  // A zone already on record is left as it is, so its DNS records are not overwritten by the plan,
  // whoever owns it.
  if (*earlier) return {};

  if (auto made = agent::DNSCreateZone(*agent_, ctx, {.name = zone, .kind = "Native"});
      !made && !isAlreadyExists(&made.error()))
    return fail(made.error().wrap("create DNS zone"));
  models::DNSZone row{
      .customer_id = customer_id, .server_id = ServerID, .zone_name = zone, .kind = "Native"};
  // A failed insert is only a warning: the zone stands on the DNS server, and its records are
  // still sent below.
  if (auto st = db::insert(*db_, row); !st)
    result.warn("create DNS zone record for " + site.domain + ": " + st.error().message());
  else
    ++result.dns_zones_created;

  // Stays empty if the domain is not found or the lookup fails, and A records then keep the
  // source's values.
  std::string serving;
  auto dom =
      earlierRow(*db_, db::Query<models::Domain>().where("lower(rtrim(name, '.')) = $1", {domain}));
  if (dom && *dom) serving = models::ResolveServingIPForDomain(*db_, &**dom);

  // One set per name and type, as the DNS server keeps them: the records in
  // plan order under the TTL of the first.
  std::vector<agent::DNSRRset> sets;
  for (const auto& r : *site.dns_records) {
    // An empty host stands for the zone itself. Folding case and adding the final dot come before
    // the zone check and the grouping, which both compare exact text.
    std::string owner = text::to_lower_ascii(r.host.empty() ? zone : asciiOwnerName(r.host));
    if (!owner.ends_with('.')) owner += '.';
    std::string upper = r.type;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    const bool known = std::ranges::find(kDNSTypes, std::string_view(upper)) != std::end(kDNSTypes);
    // One bad record costs only itself: it is reported and the rest of the zone goes on.
    if (!known || !ownerInZone(owner, zone) || r.value.empty() || text::has_control(r.value) ||
        r.ttl < 0) {
      result.warn("DNS record " + text::quote(r.host) + " " + text::quote(r.type) + " of " +
                  site.domain + " skipped: not a valid record of the zone");
      continue;
    }
    std::string content = r.value;
    if (upper == "A" && !serving.empty()) {
      // With a known source address, every A record holding it moves to the new server and the
      // others, such as a host elsewhere, keep theirs. Without one, only the zone itself and its
      // "www" are moved. AAAA records are never changed here.
      if (!site.source_ip.empty() ? r.value == site.source_ip
                                  : (owner == zone || owner == "www." + zone))
        content = serving;
    }
    // REPLACE swaps the whole set for a name and type, so all its records must travel together.
    // Two MX records with TTLs 3600 and 300 become one set with TTL 3600.
    auto same = std::ranges::find_if(
        sets, [&](const agent::DNSRRset& s) { return s.name == owner && s.type == upper; });
    if (same != sets.end()) {
      same->records->push_back({.content = std::move(content)});
      continue;
    }
    sets.push_back({.name = owner,
                    .type = upper,
                    .ttl = r.ttl,
                    .changetype = "REPLACE",
                    .records = std::vector<agent::DNSRecord>{{.content = std::move(content)}}});
  }
  if (!sets.empty()) {
    if (auto st = agent::DNSPatchRecords(*agent_, ctx, zone, {.rrsets = std::move(sets)}); !st)
      result.warn("patch DNS records for " + site.domain + ": " + st.error().message());
  }
  return {};
}

// --- cron ---------------------------------------------------------------------

Status Executor::executeCronJob(const CallContext& ctx, const CronJobPlan& plan, uint64_t site_id,
                                uint64_t customer_id, std::string_view user_name,
                                ExecuteResult& result, std::string_view domain) {
  if (!ValidCronSchedule(plan.schedule))
    return fail("invalid cron schedule " + text::quote(plan.schedule));
  // A line break in the command would end its crontab line and start another.
  if (plan.command.empty() || text::has_control(plan.command))
    return fail("invalid cron command " + text::quote(plan.command));
  // Rewritten before the lookup because the record holds the rewritten command; searching for the
  // source's text would miss it and add the job again on a repeated import.
  const std::string command = rewriteSitePaths(plan.command, domain, user_name);

  // A job is the same when site, schedule and command all match, so one command on two schedules
  // gives two jobs.
  auto earlier = earlierRow(*db_, db::Query<models::CronJob>()
                                  .where_eq(&models::CronJob::site_id, site_id)
                                  .where_eq(&models::CronJob::schedule, plan.schedule)
                                  .where_eq(&models::CronJob::command, command));
  if (!earlier) return fail(earlier.error());
  if (*earlier) return {};

  models::CronJob row{.customer_id = customer_id,
                      .site_id = site_id,
                      .label = command,
                      .schedule = plan.schedule,
                      .command = command,
                      .active = true};
  // The record comes first because the agent installs the job under the row's id. If the
  // installation then fails, the record stays and the result gets a warning.
  if (auto st = db::insert(*db_, row); !st) return fail(st.error().wrap("create cron record"));
  if (agent_) {
    if (auto st = agent::InstallCronJob(*agent_, ctx,
                                        {.job_id = row.id,
                                         .username = std::string(user_name),
                                         .schedule = plan.schedule,
                                         .command = command});
        !st)
      result.warn("install cron job " + std::to_string(row.id) + ": " + st.error().message());
  }
  ++result.cron_jobs_created;
  return {};
}

}  // namespace zorvik::handlers::imports
