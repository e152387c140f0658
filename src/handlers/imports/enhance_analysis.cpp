/*
 * Builds an import plan from an Enhance server's PostgreSQL database, queried with psql on the
 * source server. Each query's output comes back as text, which ParsePsqlRows cuts into rows.
 * Analysis turns organisations into customers and websites into sites and keeps the index of each
 * by its id, so that the rows of later queries find their site. A failed organisation query, or a
 * plan without customers, ends the run with an error; a failure of another query becomes a warning
 * and the plan goes on without its rows.
 */
#include "handlers/imports/enhance_analysis.h"

#include <map>
#include <utility>

#include "base/text.h"

namespace zorvik::handlers::imports::enhance {

namespace {

constexpr std::string_view kOrgs =
    "SELECT o.id, o.name, COALESCE((SELECT l.email FROM members m JOIN logins l ON l.id = "
    "m.login_id WHERE m.org_id = o.id LIMIT 1), '') FROM orgs o";
// The inner joins give one row per website and domain, so a website with two domains comes twice
// and one with none is absent. A missing server only blanks the last column.
constexpr std::string_view kWebsites =
    "SELECT w.id, w.org_id, COALESCE(w.unix_user, ''), COALESCE(w.php_version, 'php82'), "
    "d.domain, COALESCE(s.primary_ip, '')\n\t\t FROM websites w\n\t\t JOIN domain_mappings dm ON "
    "dm.website_id = w.id\n\t\t JOIN domains d ON d.id = dm.domain_id\n\t\t LEFT JOIN servers s ON "
    "s.id = w.server_id";
// Cast to text, the forwarders arrive as "{a,b}", the form read_emails takes apart.
constexpr std::string_view kEmails =
    "SELECT e.id, e.website_id, e.address, COALESCE(e.quota, 0), COALESCE(e.has_mailbox, false), "
    "COALESCE(e.forwarders::text, '{}')\n\t\t FROM emails e";
constexpr std::string_view kFTP =
    "SELECT f.id, f.account, COALESCE(f.home_dir, ''), f.website_id FROM ftp_users f";
constexpr std::string_view kDatabases = "SELECT m.id, m.name, m.website_id FROM mysql_dbs m";
constexpr std::string_view kCron = "SELECT c.id, c.website_id, c.cmd, c.schedule FROM cron_jobs c";

class Analysis {
 public:
  Analysis(CommandRunner& source, std::string_view host) : source_(source), host_(host) {
    plan_.source = "enhance-ssh";
  }

  Result<ImportPlan> run() {
    auto orgs = psqlQuery(source_, kOrgs);
    if (!orgs) return fail("query orgs: " + orgs.error().message());
    plan_.customers.emplace();
    for (const auto& r : *orgs) {
      if (r.size() < 3) continue;
      customer_of_[r[0]] = plan_.customers->size();
      plan_.customers->push_back(CustomerOfOrg(r[0], r[1], r[2]));
    }
    // Must come before the queries below: it fills site_of_, and rows that find no site there are
    // dropped.
    read_websites();
    read_emails();
    for (const auto& r : rows(kFTP, "query FTP"))
      if (r.size() >= 4)
        if (SitePlan* s = site_of(r[3]))
          append(s->ftp_accounts, FTPPlan{.login = r[1], .needs_reset = true, .home_dir = r[2]});
    for (const auto& r : rows(kDatabases, "query databases"))
      if (r.size() >= 3)
        if (SitePlan* s = site_of(r[2]))
          append(s->databases, DatabasePlan{.name = r[1], .user = r[1], .needs_reset = true});
    for (const auto& r : rows(kCron, "query cron"))
      if (r.size() >= 4)
        if (SitePlan* s = site_of(r[1]))
          append(s->cron_jobs, CronJobPlan{.schedule = r[3], .command = r[2]});
    // Done when no more sites are added; the star goes into the reference unexpanded.
    for (auto& c : *plan_.customers)
      if (c.sites)
        for (auto& s : *c.sites)
          s.web_files_ref = "ssh://" + host_ + "/var/local/enhance/containers/" +
                            s.enhance_website_id + "/*/merged/var/www/html";
    if (plan_.customers->empty()) return fail("no customers found via SSH on Enhance server");
    return std::move(plan_);
  }

 private:
  // Rows of a query whose failure becomes the warning "<what>: <error>".
  std::vector<PsqlRow> rows(std::string_view sql, std::string_view what) {
    auto r = psqlQuery(source_, sql);
    if (r) return std::move(*r);
    append(plan_.warnings, std::string(what) + ": " + r.error().message());
    return {};
  }
  SitePlan* site_of(const std::string& website_id) {
    auto it = site_of_.find(website_id);
    if (it == site_of_.end()) return nullptr;
    return &(*(*plan_.customers)[it->second.first].sites)[it->second.second];
  }

  void read_websites() {
    for (const auto& r : rows(kWebsites, "query websites")) {
      if (r.size() < 5) continue;
      auto c = customer_of_.find(r[1]);
      if (c == customer_of_.end()) {
        append(plan_.warnings, "website " + r[4] + ": org " + r[1] + " not found");
        continue;
      }
      // A website with several domains is one site, of the first row's.
      if (site_of_.contains(r[0])) continue;
      auto& sites = (*plan_.customers)[c->second].sites;
      if (!sites) sites.emplace();
      // Taken before the push, so it is the index the new site gets. Indexes stay right when the
      // vector grows; pointers would not.
      site_of_[r[0]] = {c->second, sites->size()};
      sites->push_back(SitePlan{.enhance_website_id = r[0],
                                .domain = r[4],
                                .php_version = MapPHPVersion(r[3]),
                                .doc_root = "/var/local/enhance/containers/" + r[0] + "/"});
    }
  }

  void read_emails() {
    for (const auto& r : rows(kEmails, "query emails")) {
      if (r.size() < 6) continue;
      SitePlan* s = site_of(r[1]);
      if (!s) continue;
      // psql prints a true boolean as "t"; the other spellings count too. An address without a
      // mailbox still gets its forwarders below.
      if (r[4] == "t" || r[4] == "true" || r[4] == "1")
        append(s->mailboxes, MailboxPlan{.address = r[2],
                                         .needs_reset = true,
                                         .quota_mb = QuotaMB(text::parse_int(r[3]).value_or(0)),
                                         .has_mailbox = true});
      // "{a,b}" loses its braces and splits into a and b; "{}" leaves an empty text, whose single
      // empty item is dropped.
      std::string_view list = text::trim_space(r[5]);
      if (list.ends_with('}')) list.remove_suffix(1);
      if (list.starts_with('{')) list.remove_prefix(1);
      size_t pos = 0;
      while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string_view dest = text::trim_space(list.substr(pos, comma - pos));
        if (!dest.empty())
          append(s->forwarders, ForwarderPlan{.source = r[2], .destination = std::string(dest)});
        pos = comma + 1;
      }
    }
  }

  CommandRunner& source_;
  std::string host_;
  ImportPlan plan_;
  std::map<std::string, size_t> customer_of_;                 // org id
  std::map<std::string, std::pair<size_t, size_t>> site_of_;  // website id
};

}  // namespace

Result<std::vector<PsqlRow>> ParsePsqlRows(std::string_view out) {
  std::vector<PsqlRow> rows;
  PsqlRow row;
  std::string field;
  size_t i = 0;
  auto end_row = [&] {
    // A moved-from string has an unspecified value, so field and row are cleared before they are
    // used again.
    row.push_back(std::move(field));
    field.clear();
    // A line with nothing but whitespace is no row; an empty field beside others stays.
    const bool blank = row.size() == 1 && text::trim_space(row[0]).empty();
    if (!blank) rows.push_back(std::move(row));
    row.clear();
  };
  while (i < out.size()) {
    // A quote opens an enclosed field only at its start; later it is an ordinary character.
    // Inside, "|" and newlines are content and a doubled quote stands for one: a|"b ""c""|d" gives
    // the two fields a and b "c"|d.
    if (out[i] == '"' && field.empty()) {  // an enclosed field
      ++i;
      for (;;) {
        if (i >= out.size())
          return fail("parse psql output: extraneous or missing \" in quoted-field");
        if (out[i] == '"') {
          if (i + 1 < out.size() && out[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(out[i++]);
      }
      // Text after the closing quote belongs to the field as it stands.
      while (i < out.size() && out[i] != '|' && out[i] != '\n') field.push_back(out[i++]);
    }
    // The output may end right after a closing quote; the row is then finished below the loop.
    if (i >= out.size()) break;
    const char ch = out[i++];
    if (ch == '|') {
      row.push_back(std::move(field));
      field.clear();
    } else if (ch == '\n') {
      // Lines ending in CR LF would otherwise leave the CR on their last field.
      if (!field.empty() && field.back() == '\r') field.pop_back();
      end_row();
    } else {
      field.push_back(ch);
    }
  }
  // For a last line without a newline. The test of row keeps a trailing empty field: "a|" gives a
  // and an empty one.
  if (!field.empty() || !row.empty()) end_row();
  return rows;
}

std::string PsqlCommand(std::string_view sql, bool sudo) {
  // Runs psql as the postgres user, through sudo or, for root, runuser. -t leaves out the header,
  // which would be parsed as a row; shell_quote holds the statement together with its quotes and
  // line breaks.
  return std::string(sudo ? "sudo -u postgres" : "runuser -u postgres --") +
         " psql -d orchd -t --csv -P csv_fieldsep='|' -c " + text::shell_quote(sql);
}

Result<std::vector<PsqlRow>> psqlQuery(CommandRunner& source, std::string_view sql) {
  auto out = source.run(PsqlCommand(sql, source.user() != "root"));
  if (!out) return std::unexpected(out.error());
  return ParsePsqlRows(*out);
}

Result<ImportPlan> AnalyzeEnhance(CommandRunner& source, std::string_view host) {
  return Analysis(source, host).run();
}

Result<SSHEnhanceAnalysis> AnalyzeSSH(const CallContext& ctx, const SourceAccess& access) {
  return AnalyzeOverSSH(ctx, access, AnalyzeEnhance);
}

}  // namespace zorvik::handlers::imports::enhance
