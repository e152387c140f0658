// Re-synchronisation of one migrated item from its still running source:
// a site's files, a mailbox's maildir, a database's content. The agent
// pulls files and mail from the source itself; a database dump is read
// over the panel's own SSH connection as the agent takes it, compressed on
// the way, and held nowhere whole.
//
// Only into what the import made for the item's own customer: a web space,
// mailbox or database of the panel that is missing, or belongs to another
// customer, is never written.

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/client.h"
#include "agent/database_endpoints.h"
#include "agent/file_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/base64url.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/tables.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/import_handler.h"
#include "handlers/imports/run_outside.h"
#include "handlers/imports/session_migrate.h"
#include "handlers/imports/ssh_analysis.h"
#include "log/log.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/sites.h"

namespace zorvik::handlers::imports {

namespace {

// Copies one already imported item again from its SSH source and records the outcome on the item's
// row. SyncItem loads the item and its session, finds the item's customer in the plan, resolves
// that customer to panel customer ids and hands both to a Sync. The plan then says what to copy,
// while the panel's own tables say where it may go. Files and mail travel through an agent rsync
// request, a database through a dump stream that feeds the agent. The item is marked with a time
// or an error only after the copy has ended.
constexpr std::string_view kSyncSessionTypes[] = {"plesk_ssh", "enhance_ssh", "cpanel_ssh"};

// What the first read of a dump asks for: gzipSource's own piece.
constexpr size_t kDumpPiece = 64 * 1024;

// head, then what rest gives.
agent::BodySource headFirst(std::string head, agent::BodySource rest) {
  // The closure owns the head, its read position and the rest, so the returned source needs
  // nothing from the caller's stack.
  return [head = std::move(head), at = size_t{0}, rest = std::move(rest)](
             char* buf, size_t cap) mutable -> Result<size_t> {
    // Once the head is used up, each read goes straight to rest, whose end or error passes through
    // unchanged. An empty head gets there on the first call.
    if (at == head.size()) return rest(buf, cap);
    // One read never mixes head and rest, so a count below cap is not the end. With a 65536 byte
    // head and a cap of 40000, the calls give 40000, then 25536, and the third reads from rest.
    const size_t n = std::min(cap, head.size() - at);
    std::memcpy(buf, head.data() + at, n);
    at += n;
    return n;
  };
}

// The stored form the import gave a domain.
std::string foldedName(std::string_view name) { return foldedDomain(name); }

// One re-synchronisation: the session's source, the plan customer and the
// panel customers it became (the mapped one, or the one its address names).
struct Sync {
  // Borrowed, like the guard pointer: pool, credentials, plan customer and agent client must
  // outlive the Sync. Only the owners list is its own copy.
  db::Pool& db;
  const sessionCredentials& creds;
  const CustomerPlan& customer;
  std::vector<int64_t> owners;
  const agent::Client& agent;
  const services::URLGuard* guard = nullptr;  // null: the default policy

  // Rows carry unsigned customer ids and the list signed ones, hence the cast. With an empty list
  // the answer is false for every row, so a customer without a panel counterpart passes no
  // ownership check.
  bool owns(uint64_t customer_id) const {
    return std::ranges::find(owners, int64_t(customer_id)) != owners.end();
  }

  // Fills the connection half of an rsync request, so callers differ only in paths, owner and
  // excludes. A port text that is empty or not a number from 1 to 65535 goes out as 0.
  agent::RsyncRequest pull(std::string source, std::string dest, std::string owner) const {
    return {.source_host = creds.host,
            .source_port = sourcePortInt(creds.port),
            .source_user = creds.user,
            .source_path = std::move(source),
            .dest_path = std::move(dest),
            .ssh_password = creds.password,
            .ssh_key_b64 = creds.private_key_b64,
            .owner_user = std::move(owner)};
  }

  // The web space the import made for this domain and customer.
  Result<models::Site> migratedSite(std::string_view domain) const {
    // The column is lowercased and stripped of trailing dots before the comparison, so a row
    // stored as "Example.com." is compared as "example.com".
    auto rows = db::list<models::Site>(
        db, db::Query<models::Site>()
                .where("lower(rtrim(domain, '.')) = $1", {foldedName(domain)})
                .order_by(&models::Site::id));
    if (!rows) return fail(rows.error().wrap("read site"));
    // The lowest id that belongs to one of the owners and has a usable user name wins; other rows
    // of the same domain are passed over, not treated as an error.
    for (auto& s : *rows) {
      const std::string& user = s.linux_username;
      // The user name becomes a directory name below /var/www/customers, so a slash, a leading dot
      // (which covers "..") or a control character would lead the copy elsewhere, and an empty
      // name would drop the level altogether.
      if (owns(s.customer_id) && !user.empty() && user.find('/') == std::string::npos &&
          !user.starts_with('.') && !text::has_control(user))
        return std::move(s);
    }
    return fail("site not migrated: " + std::string(domain));
  }

  // Compares the domain as written, without folding, so callers must pass the plan's own spelling.
  // The result points into customer.sites and is null both for a missing list and for an unknown
  // domain.
  const SitePlan* planSite(std::string_view domain) const {
    if (customer.sites)
      for (const auto& s : *customer.sites)
        if (s.domain == domain) return &s;
    return nullptr;
  }

  // Takes source and target from the plan entry and runs a single rsync. Success does not imply a
  // copy: redirects and aliases return it without contacting the agent.
  Status siteFiles(const CallContext& ctx, std::string_view domain) const {
    const SitePlan* site = planSite(domain);
    if (!site) return fail("site " + text::quote(domain) + " not found in plan");
    // An alias serves its main site's files; a redirect has none.
    if (site->is_redirect || site->is_alias || !site->alias_of.empty()) return {};
    agent::RsyncRequest req;
    // A subdomain's files live inside its parent's web space, so the row looked up, and with it
    // the ownership check, is the parent's.
    if (!site->parent_domain.empty()) {
      auto parent = migratedSite(site->parent_domain);
      if (!parent) return fail(parent.error());
      const std::string full = foldedName(site->domain);
      const std::string parent_name = foldedName(site->parent_domain);
      std::string label;
      // For "shop.example.com" under "example.com" the lengths are 16 and 11, and 16 - 11 - 1
      // leaves the 4 characters "shop". The added dot in the test keeps "myexample.com" from
      // counting as a subdomain.
      if (full.ends_with("." + parent_name))
        label = full.substr(0, full.size() - parent_name.size() - 1);
      // An empty label means the name does not end in its parent's. The label also goes into the
      // target path, so it has to fit the pattern first.
      if (label.empty() || !Matches(Pattern::SubdomainLabel, label))
        return fail("site not migrated: " + std::string(domain));
      req = pull(subdomainFilesSource(*site, parent_name, label),
                 "/var/www/customers/" + parent->linux_username + "/subdomains/" + label + "/",
                 parent->linux_username);
    } else {
      auto row = migratedSite(domain);
      if (!row) return fail(row.error());
      req =
          pull(siteFilesSource(*site),
               "/var/www/customers/" + row->linux_username + "/public_html/", row->linux_username);
    }
    // The path derives from what the analysis read on the source, so it is checked here, once for
    // both branches, before it goes to the agent.
    if (text::has_control(req.source_path))
      return fail("site " + text::quote(domain) + ": unusable source path");
    auto st = agent::RsyncFiles(agent, ctx, req);
    if (st) return {};
    // A missing source directory is recognised only by rsync's wording in the error text; with
    // other wording the agent's error is returned as it is.
    const std::string error = st.error().message();
    if (error.find("No such file or directory") != std::string::npos ||
        error.find("change_dir") != std::string::npos)
      return fail(std::string(domain) +
                  " has no web space on the source server (probably a redirect). There are no "
                  "files to synchronize. If it is a redirect: re-analyze the import job so it is "
                  "detected and created as a redirect");
    return st;
  }

  Status maildir(const CallContext& ctx, std::string_view given) const {
    // Lookup, paths and agent calls use the converted address; the given spelling serves only the
    // error messages.
    const std::string address = asciiAddress(given);
    const size_t at = address.find('@');
    if (at == std::string_view::npos) return fail("invalid email address: " + std::string(given));
    // The import made only mailboxes of this form; the address builds paths.
    if (!Matches(Pattern::MailAddress, address) || address.find('/') != std::string_view::npos)
      return fail("mailbox not migrated: " + std::string(given));
    auto rows = db::list<models::Mailbox>(
        db, db::Query<models::Mailbox>().where("lower(email) = lower($1)", {address}));
    if (!rows) return fail(rows.error().wrap("read mailbox"));
    // none_of is also true for an empty list, so a mailbox that does not exist and one of another
    // customer end in the same error.
    if (std::ranges::none_of(*rows, [&](const auto& m) { return owns(m.customer_id); }))
      return fail("mailbox not migrated: " + std::string(given));
    // For mailbox "info" at "example.com" the separator is at index 4: the local part is the 4
    // characters before it, the domain all that follows.
    const std::string local(address.substr(0, at));
    const std::string domain(address.substr(at + 1));
    agent::RsyncRequest req =
        pull(maildirSource(creds.type, domain, local), maildirTarget(domain, local), "vmail");
    req.excludes = maildirExcludes();
    // A failed copy stops here. A failed resync afterwards is only logged, because the mail is
    // already in place.
    if (auto st = agent::RsyncFiles(agent, ctx, req); !st) return st;
    if (auto st = agent::ForceResyncMailbox(agent, ctx, address); !st)
      log::warn("force-resync after maildir re-sync failed (non-fatal)",
                {{"email", address}, {"error", st.error()}});
    return {};
  }

  // Counts mailboxes: skipped holds both those without a password to set and those the agent
  // refused. Mailboxes the filter leaves out appear in neither number.
  struct Counts {
    int applied = 0, skipped = 0;
  };
  // Sets passwords from the plan for the chosen mailboxes. A non-empty address picks that mailbox
  // in whichever site holds it and makes the domain irrelevant; otherwise the domain picks one
  // site. Failures are counted and logged rather than returned, so they cannot turn a finished
  // copy into a failed one.
  Counts passwords(const CallContext& ctx, std::string_view domain,
                   std::string_view address) const {
    Counts n;
    if (!customer.sites) return n;
    for (const auto& site : *customer.sites) {
      if (!domain.empty() && address.empty() && foldedName(site.domain) != foldedName(domain))
        continue;
      if (!site.mailboxes) continue;
      for (const auto& mb : *site.mailboxes) {
        const std::string mailbox = asciiAddress(mb.address);
        if (!address.empty() &&
            text::to_lower_ascii(mailbox) != text::to_lower_ascii(asciiAddress(address)))
          continue;
        agent::ChangeMailboxPasswordRequest req;
        // The plain text is preferred. A hash is used only when the plan does not ask for a reset,
        // so needs_reset wins even over a hash that is present.
        if (!mb.password_plain.empty()) {
          req.password = mb.password_plain;
        } else if (mb.needs_reset || mb.dovecot_hash.empty()) {
          ++n.skipped;
          continue;
        } else {
          req.password_hash = mb.dovecot_hash;
        }
        if (auto st = agent::SetMailboxPassword(agent, ctx, mailbox, req); st) {
          ++n.applied;
        } else {
          ++n.skipped;
          log::warn("resync mailbox password failed",
                    {{"email", mb.address}, {"error", st.error()}});
        }
      }
    }
    return n;
  }

  // Credentials, name and ownership are checked before the connection is opened, so a refused item
  // never reaches the source.
  Status database(const CallContext& ctx, std::string_view name) const {
    if (creds.password.empty() && creds.private_key_b64.empty())
      return fail("SSH credentials required for database sync");
    // Stays empty when the session holds only a password.
    std::vector<std::uint8_t> key;
    if (!creds.private_key_b64.empty()) {
      auto decoded = crypto::DecodeBase64Std(creds.private_key_b64);
      if (!decoded) return fail(decoded.error().wrap("decode private key"));
      key = std::move(*decoded);
    }
    // The import made only databases of this form.
    if (!Matches(Pattern::DatabaseName, name))
      return fail("database not migrated: " + std::string(name));
    auto rows = db::list<models::Database>(
        db, db::Query<models::Database>().where("lower(name) = lower($1)", {name}));
    if (!rows) return fail(rows.error().wrap("read database"));
    if (std::ranges::none_of(*rows, [&](const auto& d) { return owns(d.customer_id); }))
      return fail("database not migrated: " + std::string(name));

    auto client = ConnectSource(ctx, {.host = creds.host,
                                      .port = creds.port,
                                      .user = creds.user,
                                      .password = creds.password,
                                      .private_key = key,
                                      .expected_fingerprint = creds.host_key_fingerprint,
                                      .guard = guard});
    if (!client) return fail(client.error().wrap("SSH connect for DB sync"));
    // --single-transaction reads InnoDB tables from one snapshot without locking the running site;
    // stored routines are dumped only on request. The name is quoted because the command is a
    // single shell line.
    auto dump = (*client)->stream("mysqldump --single-transaction --routines --triggers " +
                                  text::shell_quote(name));
    if (!dump) return fail(dump.error().wrap("mysqldump on source"));
    // The first piece before any agent call: an empty dump is no copy.
    std::string head(kDumpPiece, '\0');
    auto n = (*dump)->read(head.data(), head.size());
    if (!n) return fail(n.error().wrap("mysqldump on source"));
    if (*n == 0) return fail("empty database dump for " + std::string(name));
    // A read may give less than asked. Without the cut, a first read of 1200 bytes would send
    // 64336 zero bytes into the middle of the dump.
    head.resize(*n);
    // A dump that fails midway ends the upload; the item names the dump.
    auto read_failure = std::make_shared<std::optional<Error>>();
    auto st = agent::ImportDatabaseDump(
        agent, ctx, name,
        agent::gzipSource(agent::watchedSource(headFirst(std::move(head), (*dump)->source()),
                                               read_failure)));
    // Looked at before st, since a source that breaks off also makes the upload fail, and the
    // agent's error would hide the cause.
    if (*read_failure) return fail((*read_failure)->wrap("mysqldump on source"));
    return st;
  }
};

// The panel customers the plan's customer became: the one it was mapped to,
// or the one behind the address the import gave its login.
Result<std::vector<int64_t>> panelCustomers(db::Pool& db, const CustomerPlan& c) {
  const std::string email = c.email.empty() ? PlaceholderAddress(c.plesk_login) : c.email;
  // The address may sit on the login or on the customer row, so both are searched, ignoring case.
  // Without a mapping the id bound is 0 and the match rests on the addresses. Several ids or none
  // are both valid results.
  auto rows = db.exec(
      "SELECT c.id FROM customers c JOIN users u ON u.id = c.user_id WHERE c.id = $1 OR "
      "lower(u.email) IN (lower($2), lower($3)) OR lower(c.email) IN (lower($2), lower($3))",
      {int64_t(c.map_to_customer_id.value_or(0)), email, CustomerFallbackAddress(c.plesk_login)});
  if (!rows) return fail(rows.error());
  std::vector<int64_t> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->get<int64_t>(i, 0));
  return out;
}

}  // namespace

// The loading helpers answer the request themselves when they fail, so an empty result only needs
// a return.
void ImportHandler::SyncItem(http::Context& c) {
  auto id = sessionIDParam(c);
  if (!id) return;
  using Item = models::ImportSessionItem;
  db::Pool& db = *deps_.db;
  auto item = sessionItem(c, db, *id);
  if (!item) return;
  const ExecuteServices services = importServices(deps_);
  auto loaded = loadSession(c, services, *id);
  if (!loaded) return;
  if (std::ranges::find(kSyncSessionTypes, loaded->creds.type) == std::end(kSyncSessionTypes))
    return failImport(c, 400, "sync only supported for SSH sessions");
  auto client = deps_.resolver ? deps_.resolver->DefaultClient() : nullptr;
  if (!client)
    return answer_failure(c, "import sync: no agent", {500, "agent not available", ""},
                          Envelope::kData, {{"session_id", *id}});
  // Points into loaded->plan, so loaded has to stay alive until the run is over. The first entry
  // with the item's login is taken.
  const CustomerPlan* customer = nullptr;
  if (loaded->plan.customers)
    for (const auto& cp : *loaded->plan.customers)
      if (cp.plesk_login == item->customer_login) {
        customer = &cp;
        break;
      }
  if (!customer) return failImport(c, 404, "customer not found in plan");
  const std::string& type = item->type;
  const std::string& name = item->source_name;
  if (type != "site" && type != "mailbox" && type != "database")
    return failImport(c, 400, "sync not supported for type " + text::quote(type));

  // Shared by the redirect and the copy path. Clearing the message removes the error of an earlier
  // failed attempt.
  auto synced = [&] {
    best_effort(c,
                db::update_id<Item>(db, item->id,
                                    {{&Item::last_sync_at, now()}, {&Item::error_message, ""}}),
                "mark item synchronized");
  };
  if (type == "site") {
    // Used only for planSite, hence the empty owners list. Answering a redirect here spares it the
    // customer lookup, which it could fail without any files being at stake.
    Sync probe{db, loaded->creds, *customer, {}, *client};
    if (const SitePlan* site = probe.planSite(name); site && site->is_redirect) {
      synced();
      boost::json::object data{{"redirect_skipped", true}};
      return c.respond(200, data,
                       name +
                           " is a redirect without web space — there are no files to "
                           "synchronize.");
    }
  }

  auto owners = panelCustomers(db, *customer);
  if (!owners) return answer_error(c, owners.error(), {.log = "read import customers"});
  const Sync sync{db, loaded->creds, *customer, std::move(*owners), *client,
                  &services.source_guard};
  // The agent and SSH calls use the context handed to the lambda, not the request's, so
  // kImportRunLimit bounds them.
  auto st = runOutsideRequest<void>(
      services.lifecycle, "import-sync-item", kImportRunLimit,
      [&](const CallContext& ctx) -> Status {
        if (type == "site") {
          auto files = sync.siteFiles(ctx, name);
          if (!files) return files;
          const auto n = sync.passwords(ctx, name, "");
          if (n.applied + n.skipped > 0)
            log::info("resynced mailbox passwords for domain",
                      {{"domain", name}, {"applied", n.applied}, {"skipped", n.skipped}});
          return files;
        }
        if (type == "mailbox") {
          auto mail = sync.maildir(ctx, name);
          // Follows a successful maildir, which has already proved that the mailbox belongs to one
          // of the owners.
          if (mail) sync.passwords(ctx, "", name);
          return mail;
        }
        return sync.database(ctx, name);
      });
  if (!st) {
    // The same text is stored on the item and sent in the answer, so a later look at the session
    // shows why the copy failed.
    const std::string error = st.error().message();
    best_effort(c, db::update_id<Item>(db, item->id, {{&Item::error_message, error}}),
                "mark item sync failed");
    return importFailed(c, "import item not synchronized", st.error(), error,
                        {{"session_id", *id}, {"item_id", item->id}});
  }
  synced();
  c.respond(200, nullptr, type + " " + name + " synchronized");
}

}  // namespace zorvik::handlers::imports
