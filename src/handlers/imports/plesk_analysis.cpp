#include "handlers/imports/plesk_analysis.h"

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/text.h"
#include "handlers/imports/plesk_passwords.h"
#include "log/log.h"

namespace zorvik::handlers::imports {

namespace {

// The client's batch escapes; any other backslash pair stays as it is.
std::string unescape_field(std::string_view f) {
  if (f.find('\\') == std::string_view::npos) return std::string(f);
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '\\' || i + 1 == f.size()) {
      out.push_back(f[i]);
      continue;
    }
    switch (f[i + 1]) {
      case '\\':
        out.push_back('\\');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case '0':
        out.push_back('\0');
        break;
      default:
        out.push_back('\\');
        out.push_back(f[i + 1]);
    }
    ++i;
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return out;
}

// A whole number as the analysis reads counts and flags.
std::optional<int64_t> whole(std::string_view s) { return text::parse_int(s); }

// "required_score %f": the number after the word and its blanks.
std::optional<double> required_score(std::string_view line) {
  constexpr std::string_view kWord = "required_score";
  if (!line.starts_with(kWord)) return std::nullopt;
  std::string_view rest = line.substr(kWord.size());
  const size_t blanks = rest.find_first_not_of(" \t");
  if (blanks == 0 || blanks == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(blanks);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return v;
}

}  // namespace

std::string PleskPHPVersion(std::string_view handler) {
  constexpr std::string_view kPrefix = "plesk-php";
  if (!handler.starts_with(kPrefix)) return {};
  std::string_view rest = handler.substr(kPrefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash < 2) return {};
  std::string v(1, rest[0]);
  v.push_back('.');
  v.append(rest.substr(1, dash - 1));
  return v;
}

namespace {

std::string trim_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The working tables of one analysis.
class Analysis {
 public:
  Analysis(CommandRunner& source, std::string_view host) : source_(source), host_(host) {
    prefix_ = source.user() == "root" ? "" : "sudo ";
    plan_.source = "ssh";
  }

  Result<ImportPlan> run() {
    read_key();
    if (auto st = read_clients(); !st) return std::unexpected(st.error());
    read_domains();
    read_hosting();
    read_mapping_facts();
    read_relations();
    for (auto& c : customers()) classify(c);
    synthesize_alias_sites();
    read_php_versions();
    read_mailboxes();
    read_webmail();
    read_forwarders();
    read_databases();
    read_dns();
    read_ftp();
    read_cron();
    set_file_refs();
    if (customers().empty()) return fail("no customers found via SSH");
    return std::move(plan_);
  }

 private:
  std::vector<CustomerPlan>& customers() {
    if (!plan_.customers) plan_.customers.emplace();
    return *plan_.customers;
  }
  void warn(std::string text) { append(plan_.warnings, std::move(text)); }

  // Rows of a query whose failure becomes the warning "<what>: <error><tail>".
  std::vector<PsaRow> query_or_warn(std::string_view sql, std::string_view what,
                                    std::string_view tail = {}) {
    auto rows = psaQuery(source_, sql);
    if (rows) return std::move(*rows);
    warn(std::string(what) + ": " + rows.error().message() + std::string(tail));
    return {};
  }
  // Rows of a query whose failure is of no consequence.
  std::vector<PsaRow> query_quiet(std::string_view sql) {
    auto rows = psaQuery(source_, sql);
    return rows ? std::move(*rows) : std::vector<PsaRow>{};
  }

  SitePlan* site_of(const std::string& domain_id) {
    auto it = site_pos_.find(domain_id);
    if (it == site_pos_.end()) return nullptr;
    return &(*customers()[it->second.first].sites)[it->second.second];
  }
  SitePlan* site_named(const std::string& name) {
    auto it = domain_by_name_.find(name);
    return it == domain_by_name_.end() ? nullptr : site_of(it->second);
  }
  bool webspace_main(const std::string& name) const { return webspace_main_.contains(name); }
  bool physical(const std::string& name) const { return physical_.contains(name); }

  void read_key() {
    auto out = source_.run(prefix_ + "cat /etc/psa/private/secret_key 2>/dev/null");
    if (!out || out->size() < 16) return;
    std::string_view k = *out;
    while (!k.empty() &&
           (k.back() == '\n' || k.back() == '\r' || k.back() == '\t' || k.back() == ' '))
      k.remove_suffix(1);
    k = k.substr(0, 16);
    key_.assign(k.begin(), k.end());
  }

  Status read_clients() {
    auto rows = psaQuery(source_,
                         "SELECT c.id, c.login, c.pname, c.cname, c.email, IFNULL(c.type,''), "
                         "IFNULL(c.parent_id,0) FROM clients c");
    if (!rows)
      rows = psaQuery(source_,
                      "SELECT c.id, c.login, c.pname, c.cname, c.email, '', '0' FROM clients c");
    if (!rows) return fail("query clients: " + rows.error().message());
    std::vector<std::pair<size_t, std::string>> parents;  // customer, parent id
    for (const auto& r : *rows) {
      if (r.size() < 7) continue;
      login_of_[r[0]] = r[1];
      std::string_view contact = text::trim_space(r[3]);
      if (contact.empty()) contact = text::trim_space(r[2]);
      CustomerPlan c;
      c.plesk_login = r[1];
      const size_t blank = contact.find(' ');
      c.first_name = std::string(contact.substr(0, blank));
      if (blank != std::string_view::npos) c.last_name = std::string(contact.substr(blank + 1));
      c.company = std::string(text::trim_space(r[2]));
      c.email = r[4];
      c.is_reseller = r[5] == "reseller";
      customer_of_[r[0]] = customers().size();
      if (!r[6].empty() && r[6] != "0") parents.emplace_back(customers().size(), r[6]);
      customers().push_back(std::move(c));
    }
    // Every login is known now, parents listed after their children too.
    for (const auto& [pos, parent] : parents)
      if (auto it = login_of_.find(parent); it != login_of_.end())
        customers()[pos].parent_login = it->second;
    return {};
  }

  void read_domains() {
    for (const auto& r :
         query_or_warn("SELECT d.id, d.name, d.cl_id FROM domains d WHERE d.cl_id IS NOT NULL",
                       "query domains")) {
      if (r.size() < 3) continue;
      name_of_[r[0]] = r[1];
      domain_by_name_[r[1]] = r[0];
      auto c = customer_of_.find(r[2]);
      if (c == customer_of_.end()) {
        warn("domain " + r[1] + ": client " + r[2] + " not found");
        continue;
      }
      auto& sites = customers()[c->second].sites;
      if (!sites) sites.emplace();
      site_pos_[r[0]] = {c->second, sites->size()};
      sites->push_back(SitePlan{.domain = r[1]});
      domain_order_.push_back(r[0]);
    }
  }

  void read_hosting() {
    const auto hosting = query_or_warn(
        "SELECT d.id, d.name, IFNULL(h.www_root,''), IFNULL(h.real_traffic,0) FROM domains d "
        "LEFT JOIN hosting h ON h.dom_id = d.id WHERE d.cl_id IS NOT NULL",
        "query hosting/doc_root");
    auto record_types = [this](const std::vector<PsaRow>& rows) {
      for (const auto& r : rows)
        if (r.size() >= 2 && !r[1].empty()) htype_[r[0]] = r[1];
    };
    record_types(query_quiet("SELECT id, IFNULL(htype,'') FROM domains WHERE cl_id IS NOT NULL"));
    if (htype_.empty()) record_types(query_quiet("SELECT dom_id, IFNULL(htype,'') FROM hosting"));
    for (const auto& r : hosting) {
      if (r.size() < 3) continue;
      auto t = htype_.find(r[0]);
      const std::string type = t == htype_.end() ? "" : t->second;
      if (type == "vrt_hst" && !r[1].empty()) physical_.insert(r[1]);
      SitePlan* s = site_of(r[0]);
      if (!s) continue;
      s->doc_root = r[2];
      if (type == "std_fwd" || type == "frm_fwd") {
        s->is_redirect = true;
        s->redirect_type = 301;
      }
    }
    for (const auto& r : query_quiet("SELECT dom_id, url FROM forwarding")) {
      if (r.size() < 2 || r[1].empty()) continue;
      SitePlan* s = site_of(r[0]);
      if (!s) continue;
      s->is_redirect = true;
      s->redirect_url = r[1];
      if (s->redirect_type == 0) s->redirect_type = 301;
    }
  }

  // Addresses, webspaces and service plans: what the mapping onto panel
  // packages and pool addresses starts from.
  void read_mapping_facts() {
    std::map<std::string, std::string> ip;
    for (const auto& r : query_quiet("SELECT h.dom_id, ia.ip_address FROM hosting h JOIN "
                                     "IP_Addresses ia ON ia.id = h.ip_address_id"))
      if (r.size() >= 2) ip[r[0]] = r[1];
    for (const auto& r :
         query_quiet("SELECT id, IFNULL(webspace_id,0) FROM domains WHERE cl_id IS NOT NULL"))
      if (r.size() >= 2) webspace_[r[0]] = (r[1] == "0" || r[1].empty()) ? r[0] : r[1];
    std::map<std::string, std::string> plan_of;
    for (const auto& r : query_quiet(
             "SELECT s.object_id, t.name FROM Subscriptions s JOIN PlansSubscriptions ps ON "
             "ps.subscription_id = s.id JOIN Templates t ON t.id = ps.plan_id WHERE s.object_type "
             "= 'domain'"))
      if (r.size() >= 2) plan_of[r[0]] = r[1];
    for (const auto& id : domain_order_) {
      SitePlan* s = site_of(id);
      if (auto it = ip.find(id); it != ip.end()) s->source_ip = it->second;
      if (auto w = webspace_.find(id); w != webspace_.end())
        if (auto p = plan_of.find(w->second); p != plan_of.end()) s->source_plan = p->second;
    }
  }

  void read_relations() {
    for (const auto& r : query_or_warn(
             "SELECT da.name, d.name FROM domain_aliases da JOIN domains d ON da.dom_id = d.id",
             "query domain_aliases"))
      if (r.size() >= 2) alias_target_[r[0]] = r[1];
    for (const auto& [id, ws] : webspace_)
      if (ws == id)
        if (auto n = name_of_.find(id); n != name_of_.end()) webspace_main_.insert(n->second);
    for (const auto& r :
         query_quiet("SELECT id, IFNULL(parent_dom_id,0) FROM domains WHERE cl_id IS NOT NULL AND "
                     "parent_dom_id IS NOT NULL AND parent_dom_id <> 0")) {
      if (r.size() < 2) continue;
      auto n = name_of_.find(r[0]);
      if (n == name_of_.end()) continue;
      auto p = name_of_.find(r[1]);
      parent_[n->second] = p == name_of_.end() ? "" : p->second;
    }
  }

  // Subdomains, aliases and the main domain of one customer, from what
  // Plesk records and, where it records nothing, from names and roots.
  void classify(CustomerPlan& c) {
    if (!c.sites) return;
    auto& sites = *c.sites;
    std::set<std::string> own;
    for (const auto& s : sites) own.insert(s.domain);

    for (auto& s : sites) {
      if (parent_.contains(s.domain)) continue;
      const size_t dot = s.domain.find('.');
      if (dot == std::string::npos || dot == 0) continue;
      const std::string label = s.domain.substr(0, dot), rest = s.domain.substr(dot + 1);
      if (label == "www" || !own.contains(rest) || webspace_main(s.domain)) continue;
      if (s.doc_root.empty() && !physical(s.domain)) continue;
      parent_[s.domain] = rest;
      log::info("plesk import: subdomain detected by name hierarchy (no parent_dom_id)",
                {{"domain", s.domain}, {"parent", rest}});
    }

    std::map<std::string, std::string> by_root;  // document root, first domain
    for (auto& s : sites) {
      if (s.doc_root.empty()) continue;
      auto first = by_root.find(s.doc_root);
      if (first == by_root.end()) {
        by_root.emplace(s.doc_root, s.domain);
        continue;
      }
      if (parent_.contains(s.domain) || webspace_main(s.domain) || physical(s.domain)) continue;
      s.is_alias = true;
      s.alias_of = first->second;
    }

    for (auto& s : sites)
      if (auto a = alias_target_.find(s.domain); a != alias_target_.end()) {
        s.is_alias = true;
        s.alias_of = a->second;
      }

    const SitePlan* main = nullptr;
    for (const auto& s : sites)
      if (!s.doc_root.empty() && !s.is_alias) {
        main = &s;
        break;
      }
    if (main) {
      const std::string main_domain = main->domain;
      for (auto& s : sites) {
        if (&s == main || !s.doc_root.empty() || s.is_alias || parent_.contains(s.domain) ||
            webspace_main(s.domain) || physical(s.domain))
          continue;
        s.is_alias = true;
        s.alias_of = main_domain;
      }
    }

    for (auto& s : sites) {
      auto p = parent_.find(s.domain);
      if (p != parent_.end()) s.parent_domain = p->second;
      log::info("plesk import: site classified",
                {{"domain", s.domain},
                 {"is_alias", s.is_alias},
                 {"alias_of", s.alias_of},
                 {"is_redirect", s.is_redirect},
                 {"doc_root", s.doc_root},
                 {"own_webspace_main", webspace_main(s.domain)},
                 {"real_vrt_hst", physical(s.domain)},
                 {"subdomain_of", p == parent_.end() ? std::string() : p->second}});
    }
  }

  // An alias from Plesk's alias table that is no domain row of its own
  // becomes a site of its target's customer.
  void synthesize_alias_sites() {
    std::map<std::string, size_t> holder;  // domain of any site, its customer
    for (size_t i = 0; i < customers().size(); ++i)
      if (customers()[i].sites)
        for (const auto& s : *customers()[i].sites) holder.emplace(s.domain, i);
    for (const auto& [alias, target] : alias_target_) {
      if (alias.empty() || holder.contains(alias)) continue;
      auto t = holder.find(target);
      if (t == holder.end()) continue;
      append(customers()[t->second].sites,
             SitePlan{.domain = alias, .is_alias = true, .alias_of = target});
      holder.emplace(alias, t->second);
      log::info("plesk import: synthesized alias site", {{"alias", alias}, {"parent", target}});
    }
  }

  void read_php_versions() {
    for (const auto& r : query_or_warn(
             "SELECT d.name, h.php_handler_id FROM domains d JOIN hosting h ON h.dom_id = d.id",
             "query PHP versions")) {
      if (r.size() < 2) continue;
      std::string v = PleskPHPVersion(r[1]);
      if (v.empty()) continue;
      if (SitePlan* s = site_named(r[0])) s->php_version = std::move(v);
    }
  }

  // A small file of a mailbox; empty when it cannot be read.
  std::string mailbox_file(const std::string& domain, const std::string& mail_name,
                           std::string_view file) {
    const std::string cmd = "cat /var/qmail/mailnames/" +
                            text::shell_quote(text::to_lower_ascii(domain)) + "/" +
                            text::shell_quote(text::to_lower_ascii(mail_name)) + "/" +
                            std::string(file) + " 2>/dev/null";
    auto out = source_.run(cmd);
    return out ? std::move(*out) : std::string();
  }

  void read_mailboxes() {
    for (const auto& r :
         query_or_warn("SELECT m.mail_name, m.dom_id, a.password, a.type, IFNULL(m.mbox_quota,-1) "
                       "FROM mail m "
                       "JOIN accounts a ON m.account_id = a.id WHERE m.postbox = 'true'",
                       "query mailboxes")) {
      if (r.size() < 5) continue;
      SitePlan* s = site_of(r[1]);
      if (!s) continue;
      MailboxPlan m;
      m.address = r[0] + "@" + s->domain;
      m.quota_mb = 512;
      if (r[4] != "-1")
        if (auto q = whole(r[4]); q && *q > 0) m.quota_mb = *q / 1024;
      const std::string& pw = r[2];
      const std::string& type = r[3];
      if (type == "sym" && pw.starts_with("$AES-128-CBC$")) {
        auto c = ClassifyMailPasswordWithKey(pw, key_);
        m.password_plain = std::move(c.password);
        m.dovecot_hash = std::move(c.hash);
        m.needs_reset = c.needs_reset;
      } else if (type == "plain" || (!pw.empty() && pw[0] != '$' && pw[0] != '{')) {
        m.password_plain = pw;
      } else {
        auto c = ClassifyMailPassword(pw);
        m.dovecot_hash = std::move(c.hash);
        m.needs_reset = c.needs_reset;
      }
      const std::string prefs = mailbox_file(s->domain, r[0], ".spamassassin/user_prefs");
      size_t pos = 0;
      while (pos < prefs.size()) {
        size_t end = prefs.find('\n', pos);
        if (end == std::string::npos) end = prefs.size();
        if (auto v =
                required_score(text::trim_space(std::string_view(prefs).substr(pos, end - pos)));
            v && *v > 0)
          m.spam_score = *v;
        pos = end + 1;
      }
      m.sieve_script = mailbox_file(s->domain, r[0], ".dovecot.sieve");
      append(s->mailboxes, std::move(m));
    }
  }

  void read_webmail() {
    std::vector<std::string> users;  // in the order first met
    std::map<std::string, std::vector<RoundcubeIdentity>> identities;
    std::map<std::string, std::vector<RoundcubeContact>> contacts;
    auto note = [&users, &identities, &contacts](const std::string& u) {
      if (!identities.contains(u) && !contacts.contains(u)) users.push_back(u);
    };
    for (const auto& r : query_or_warn(
             "SELECT u.username, i.name, i.email, IFNULL(i.signature,''), IFNULL(i.`reply-to`,''), "
             "IFNULL(i.bcc,''), i.standard, IFNULL(i.html_signature,0) FROM "
             "roundcubemail.identities i "
             "JOIN roundcubemail.users u ON u.user_id = i.user_id WHERE i.del = 0",
             "query Roundcube identities", " (Roundcube DB may not exist)")) {
      if (r.size() < 8) continue;
      note(r[0]);
      identities[r[0]].push_back({.email = r[2],
                                  .name = r[1],
                                  .reply_to = r[4],
                                  .bcc = r[5],
                                  .signature = r[3],
                                  .is_default = whole(r[6]).value_or(0),
                                  .html_signature = whole(r[7]).value_or(0)});
    }
    for (const auto& r : query_or_warn(
             "SELECT u.username, IFNULL(c.name,''), IFNULL(c.firstname,''), IFNULL(c.surname,''), "
             "IFNULL(c.email,''), IFNULL(c.vcard,'') FROM roundcubemail.contacts c JOIN "
             "roundcubemail.users u ON u.user_id = c.user_id WHERE c.del = 0",
             "query Roundcube contacts")) {
      if (r.size() < 6) continue;
      note(r[0]);
      contacts[r[0]].push_back({.name = r[1],
                                .first_name = r[2],
                                .surname = r[3],
                                .email = r[4],
                                .organization = vcardField(r[5], "ORG"),
                                .phone = vcardField(r[5], "TEL")});
    }
    for (const auto& u : users) {
      const size_t at = u.find('@');
      if (at == std::string::npos || u.find('@', at + 1) != std::string::npos) continue;
      SitePlan* s = site_named(u.substr(at + 1));
      if (!s) continue;
      if (auto i = identities.find(u); i != identities.end())
        for (auto& x : i->second) s->roundcube_identities.push_back(std::move(x));
      if (auto c = contacts.find(u); c != contacts.end())
        for (auto& x : c->second) s->roundcube_contacts.push_back(std::move(x));
    }
  }

  void read_forwarders() {
    for (const auto& r : query_or_warn("SELECT m.mail_name, m.dom_id, mr.address FROM mail m JOIN "
                                       "mail_redir mr ON mr.mn_id = m.id",
                                       "query forwarders")) {
      if (r.size() < 3) continue;
      if (SitePlan* s = site_of(r[1]))
        append(s->forwarders, ForwarderPlan{.source = r[0] + "@" + s->domain, .destination = r[2]});
    }
  }

  void read_databases() {
    // A database without a user comes out of the outer joins as empty
    // texts, not as the client's "NULL" (a user and a password of that name).
    for (const auto& r : query_or_warn(
             "SELECT db.name, db.dom_id, IFNULL(du.login,''), IFNULL(a.password,''), "
             "IFNULL(a.type,'') "
             "FROM data_bases db LEFT JOIN db_users du ON du.db_id = db.id LEFT JOIN accounts a ON "
             "du.account_id = a.id",
             "query databases")) {
      if (r.size() < 5) continue;
      SitePlan* s = site_of(r[1]);
      if (!s) continue;
      DatabasePlan d{.name = r[0], .user = r[2]};
      const std::string& pw = r[3];
      if (r[4] == "sym" && pw.starts_with("$AES-128-CBC$")) {
        auto c = DecryptOrResetPassword(pw, key_);
        d.password = std::move(c.password);
        d.needs_reset = c.needs_reset;
      } else if (r[4] == "plain" || (!pw.empty() && pw[0] != '$' && pw[0] != '{')) {
        d.password = pw;
      } else {
        d.needs_reset = true;
      }
      append(s->databases, std::move(d));
    }
  }

  void read_dns() {
    auto rows = psaQuery(source_,
                         "SELECT r.type, r.host, r.val, IFNULL(r.ttl,3600), z.name FROM dns_recs r "
                         "JOIN dns_zone z ON r.dns_zone_id = z.id");
    if (!rows)
      rows = psaQuery(source_,
                      "SELECT r.type, r.host, r.val, IFNULL(r.ttl,3600), z.name FROM dns_recs r "
                      "JOIN dns_zone z ON r.zone_id = z.id");
    if (!rows) {
      warn("query DNS: " + rows.error().message());
      return;
    }
    for (const auto& r : *rows) {
      if (r.size() < 5) continue;
      SitePlan* s = site_named(r[4]);
      if (!s) continue;
      int64_t ttl = whole(r[3]).value_or(0);
      if (ttl == 0) ttl = 3600;
      append(s->dns_records,
             DNSRecordPlan{.type = upper_ascii(r[0]), .host = r[1], .value = r[2], .ttl = ttl});
    }
  }

  void read_ftp() {
    auto modern =
        psaQuery(source_,
                 "SELECT su.login, a.password, su.home, wu.dom_id FROM web_users wu JOIN "
                 "sys_users su ON su.id = wu.sys_user_id JOIN accounts a ON a.id = su.account_id");
    auto rows = modern;
    if (!rows)
      rows = psaQuery(source_, "SELECT wu.login, wu.passwd, wu.home, wu.dom_id FROM web_users wu");
    if (!rows) {
      warn("query FTP (modern schema: " + modern.error().message() +
           ") (legacy schema: " + rows.error().message() + ")");
      return;
    }
    for (const auto& r : *rows) {
      if (r.size() < 4) continue;
      SitePlan* s = site_of(r[3]);
      if (!s) continue;
      auto c = DecryptOrResetPassword(r[1], key_);
      append(s->ftp_accounts, FTPPlan{.login = r[0],
                                      .password = std::move(c.password),
                                      .needs_reset = c.needs_reset,
                                      .home_dir = r[2]});
    }
  }

  void read_cron() {
    auto modern =
        psaQuery(source_,
                 "SELECT st.minute, st.hour, st.dayOfMonth, st.month, st.dayOfWeek, "
                 "TRIM(CONCAT_WS(' ', st.command, st.arguments)), h.dom_id FROM ScheduledTasks st "
                 "JOIN hosting h ON h.sys_user_id = st.sysUserId WHERE st.isActive = 1 AND "
                 "st.type = 'exec'");
    auto rows = modern;
    if (!rows)
      rows = psaQuery(source_,
                      "SELECT c.minute, c.hour, c.dom, c.month, c.dow, c.command, c.owner_id "
                      "FROM ScheduledTasks c");
    if (!rows) {
      warn("query cron (modern schema: " + modern.error().message() +
           ") (legacy schema: " + rows.error().message() + ")");
      return;
    }
    for (const auto& r : *rows) {
      if (r.size() < 7) continue;
      if (SitePlan* s = site_of(r[6]))
        append(s->cron_jobs,
               CronJobPlan{.schedule = r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4],
                           .command = r[5]});
    }
  }

  void set_file_refs() {
    for (auto& c : customers()) {
      if (!c.sites) continue;
      for (auto& s : *c.sites) {
        std::string path = trim_trailing_slashes(s.doc_root);
        if (path.empty()) path = "/var/www/vhosts/" + s.domain + "/httpdocs";
        s.web_files_ref = "ssh://" + host_ + path;
      }
    }
  }

  CommandRunner& source_;
  std::string host_;
  std::string prefix_;
  ImportPlan plan_;
  std::vector<std::uint8_t> key_;
  std::map<std::string, std::string> login_of_;                // client id
  std::map<std::string, size_t> customer_of_;                  // client id, position
  std::map<std::string, std::string> name_of_;                 // domain id
  std::map<std::string, std::string> domain_by_name_;          // domain name, id
  std::map<std::string, std::pair<size_t, size_t>> site_pos_;  // domain id
  std::vector<std::string> domain_order_;                      // domain ids with a site
  std::map<std::string, std::string> htype_;                   // domain id
  std::set<std::string> physical_;                             // names of vrt_hst domains
  std::map<std::string, std::string> webspace_;                // domain id, webspace id
  std::map<std::string, std::string> alias_target_;            // alias name, domain name
  std::set<std::string> webspace_main_;                        // names
  std::map<std::string, std::string> parent_;                  // name, parent name
};

}  // namespace

std::vector<PsaRow> ParsePsaRows(std::string_view out) {
  std::vector<PsaRow> rows;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    PsaRow row;
    size_t f = 0;
    for (;;) {
      const size_t tab = line.find('\t', f);
      row.push_back(
          unescape_field(line.substr(f, tab == std::string_view::npos ? line.npos : tab - f)));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string PsaCommand(std::string_view sql, bool sudo) {
  const std::string p = sudo ? "sudo " : "";
  const std::string q = text::shell_quote(sql);
  const std::string with_password =
      "MYSQL_PWD=$(cat /etc/psa/.psa.shadow 2>/dev/null) exec mysql -u admin psa -Ne " + q;
  return p + "plesk db -Ne " + q + " 2>/dev/null || " + p + "sh -c " +
         text::shell_quote(with_password) + " 2>/dev/null || " + p + "mysql psa -Ne " + q;
}

Result<std::vector<PsaRow>> psaQuery(CommandRunner& source, std::string_view sql) {
  auto out = source.run(PsaCommand(sql, source.user() != "root"));
  if (!out) return std::unexpected(out.error());
  return ParsePsaRows(*out);
}

std::string vcardField(std::string_view vcard, std::string_view property) {
  std::string text;
  text.reserve(vcard.size());
  for (size_t i = 0; i < vcard.size(); ++i) {
    if (vcard[i] == '\\' && i + 1 < vcard.size() && vcard[i + 1] == 'n') {
      text.push_back('\n');
      ++i;
    } else {
      text.push_back(vcard[i]);
    }
  }
  const std::string name = upper_ascii(property);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = text::trim_space(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.size() <= name.size() || !upper_ascii(line).starts_with(name)) continue;
    if (line[name.size()] != ':' && line[name.size()] != ';') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = text::trim_space(line.substr(colon + 1));
    if (name == "ORG") value = value.substr(0, value.find(';'));
    if (!value.empty()) return std::string(value);
  }
  return {};
}

Result<ImportPlan> AnalyzePlesk(CommandRunner& source, std::string_view host) {
  return Analysis(source, host).run();
}

Result<SSHAnalysis> AnalyzeSSH(const CallContext& ctx, const SourceAccess& access) {
  return AnalyzeOverSSH(ctx, access, AnalyzePlesk);
}

}  // namespace zorvik::handlers::imports
