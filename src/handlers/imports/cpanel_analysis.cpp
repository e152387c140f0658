/*
 * Turns the files of a cPanel server into an import plan by running shell commands on it and
 * parsing their output. Analysis reads the account list, makes one customer per account and one
 * site per listed domain, and then adds mailboxes, forwarders, databases, DNS records, FTP
 * accounts and cron jobs to those sites. The plan grows in place, while maps of indexes lead back
 * into it by account or domain. A missing, unreadable or empty account list ends the run; other
 * files that cannot be read are passed over, and a failed database listing leaves a warning.
 */
#include "handlers/imports/cpanel_analysis.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "log/log.h"

namespace zorvik::handlers::imports::cpanel {

namespace {

using text::shell_quote;

// The lines of a text, each trimmed; empty ones and those beginning with
// one of the prefixes are left out.
std::vector<std::string_view> lines_of(std::string_view s,
                                       std::initializer_list<std::string_view> skip = {"#"}) {
  // The views point into s, so the text must outlive the returned list. A text ending in a newline
  // gives an empty last line, which is dropped like the others.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view line = text::trim_space(s.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    bool skipped = false;
    for (auto p : skip) skipped = skipped || line.starts_with(p);
    if (!skipped) out.push_back(line);
  }
  return out;
}

// At most n parts, the last one holding the rest (n > 0).
std::vector<std::string_view> split_n(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  // One place is kept for the rest, so "a:b:c:d" with n 3 gives "a", "b" and "c:d". Without a
  // separator the whole text is the single part, even when empty.
  while (out.size() + 1 < n) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

std::string join(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out.push_back(' ');
    out.append(parts[i]);
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return out;
}

// A record target as the zone means it: "@" is the zone itself, a name
// without a final dot lies below the zone.
std::string qualify(std::string_view target, std::string_view zone) {
  if (target == "@") return std::string(zone) + ".";
  if (target.ends_with('.')) return std::string(target);
  return std::string(target) + "." + std::string(zone) + ".";
}

// A MySQL string literal's content.
std::string mysql_escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // The backslash is escaped as well as the quote, since a lone one would change the meaning of
    // the character after it.
    if (ch == '\\' || ch == '\'') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

struct DomainUser {
  std::string domain;
  std::string username;
};

// One analysis of one source. run moves the plan out at its end, so an object serves for a single
// run.
class Analysis {
 public:
  Analysis(CommandRunner& source, std::string_view host) : source_(source), host_(host) {
    prefix_ = source.user() == "root" ? "" : "sudo ";
    plan_.source = "ssh";
  }

  Result<ImportPlan> run() {
    // test prints nothing; its non-zero exit comes back as an error. A broken connection ends in
    // the same message.
    if (!source_.run(prefix_ + "test -f /etc/trueuserdomains"))
      return fail("server does not appear to be a cPanel server (missing /etc/trueuserdomains)");
    auto list = source_.run(prefix_ + "cat /etc/trueuserdomains");
    if (!list) return fail("read trueuserdomains: " + list.error().message());
    for (auto line : lines_of(*list)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string domain(text::trim_space(line.substr(0, colon)));
      const std::string user(text::trim_space(line.substr(colon + 1)));
      if (domain.empty() || user.empty()) continue;
      // Must stand before the next line, which creates the entry: that way an account joins
      // accounts_ once, at its first domain.
      if (!domains_of_.contains(user)) accounts_.push_back(user);
      domains_of_[user].push_back(domain);
      entries_.push_back({domain, user});
    }
    if (entries_.empty()) return fail("no cPanel accounts found in /etc/trueuserdomains");

    // read_customers fills customer_of_, which read_sites looks up with at(); read_sites fills
    // site_of_, whose results the later readers dereference without a check. These two must stay
    // first and in this order.
    read_customers();
    read_sites();
    read_mailboxes();
    read_forwarders();
    read_databases();
    read_zones();
    read_ftp();
    read_cron();
    append(plan_.warnings,
           std::string("cPanel passwords cannot be extracted — all mail, database, and FTP "
                       "passwords will be regenerated"));
    log::info(
        "cPanel SSH analysis complete",
        {{"customers", plan_.customers->size()}, {"domains", entries_.size()}, {"host", host_}});
    return std::move(plan_);
  }

 private:
  // A file's content; empty when it cannot be read.
  std::optional<std::string> read(const std::string& command) {
    auto out = source_.run(prefix_ + command);
    if (!out) return std::nullopt;
    return std::move(*out);
  }
  SitePlan* site_of(const std::string& domain) {
    auto it = site_of_.find(domain);
    if (it == site_of_.end()) return nullptr;
    // Found by index, because adding a customer or site may move the elements. The pointer holds
    // as long as none is added, which is so once read_sites is done.
    return &(*(*plan_.customers)[it->second.first].sites)[it->second.second];
  }
  // Databases, FTP accounts and cron jobs of an account go to the site of
  // its first listed domain.
  SitePlan* first_site(const std::string& account) {
    // at() and front() hold for a name from accounts_, as it was entered together with its first
    // domain.
    return site_of(domains_of_.at(account).front());
  }

  void read_customers() {
    plan_.customers.emplace();
    for (const auto& a : accounts_) {
      CustomerPlan c{.plesk_login = a};
      if (auto file = read("cat /var/cpanel/users/" + shell_quote(a) + " 2>/dev/null")) {
        const Table t = parseCpanelUserFile(*file);
        // CONTACTEMAIL wins; CONTACTEMAIL2 is used only if the first is missing or empty.
        for (auto key : {"CONTACTEMAIL", "CONTACTEMAIL2"})
          if (auto it = t.find(key); c.email.empty() && it != t.end()) c.email = it->second;
        c.first_name = a;
      }
      customer_of_[a] = plan_.customers->size();
      plan_.customers->push_back(std::move(c));
    }
  }

  void read_sites() {
    for (const auto& e : entries_) {
      SitePlan s{.domain = e.domain};
      // User and domain are quoted one by one and joined by a plain slash; the shell reads the
      // result as a single word.
      if (auto data = read("cat /var/cpanel/userdata/" + shell_quote(e.username) + "/" +
                           shell_quote(e.domain) + " 2>/dev/null")) {
        const Table t = parseYAMLLike(*data);
        if (auto it = t.find("documentroot"); it != t.end() && !it->second.empty())
          s.doc_root = it->second;
        if (auto it = t.find("phpversion"); it != t.end() && !it->second.empty())
          s.php_version = normalizePHPVersion(it->second);
      }
      if (s.doc_root.empty()) s.doc_root = "/home/" + e.username + "/public_html";
      s.web_files_ref = "ssh://" + host_ + s.doc_root;
      const size_t ci = customer_of_.at(e.username);
      auto& sites = (*plan_.customers)[ci].sites;
      if (!sites) sites.emplace();
      site_of_[e.domain] = {ci, sites->size()};
      sites->push_back(std::move(s));
    }
  }

  void read_mailboxes() {
    for (const auto& e : entries_) {
      const std::string dir =
          "/home/" + shell_quote(e.username) + "/etc/" + shell_quote(e.domain) + "/";
      auto passwd = read("cat " + dir + "passwd 2>/dev/null");
      if (!passwd) continue;
      SitePlan& s = *site_of(e.domain);
      for (auto line : lines_of(*passwd)) {
        const auto parts = split_n(line, ':', 3);
        if (parts.size() < 2) continue;
        // The 512 MB stand unless the quota file below gives a size above zero for the address.
        append(s.mailboxes, MailboxPlan{.address = std::string(parts[0]) + "@" + e.domain,
                                        .needs_reset = true,
                                        .quota_mb = 512});
      }
      auto quota = read("cat " + dir + "quota 2>/dev/null");
      if (!quota || !s.mailboxes) continue;
      for (auto line : lines_of(*quota, {})) {
        const auto parts = split_n(line, ':', 2);
        if (parts.size() != 2) continue;
        const auto bytes = text::parse_int(text::trim_space(parts[1]));
        if (!bytes || *bytes <= 0) continue;
        const std::string address = std::string(parts[0]) + "@" + e.domain;
        for (auto& m : *s.mailboxes)
          if (m.address == address) {
            // Whole megabytes rounded down, but at least 1: 262144000 bytes give 250, and 1000
            // bytes give 1 instead of 0.
            m.quota_mb = std::max<int64_t>(*bytes / 1048576, 1);
            break;
          }
      }
    }
  }

  void read_forwarders() {
    for (const auto& e : entries_) {
      auto aliases = read("cat /etc/valiases/" + shell_quote(e.domain) + " 2>/dev/null");
      if (!aliases) continue;
      for (auto line : lines_of(*aliases, {"#", "*"})) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string src(text::trim_space(line.substr(0, colon)));
        const std::string_view dest = text::trim_space(line.substr(colon + 1));
        // Pipes to a program and the :blackhole: and :fail: targets deliver to no address, so they
        // make no forwarder. What remains is kept whole, a comma list included.
        if (src.empty() || dest.empty() || dest.starts_with('|') ||
            dest.find(":blackhole:") != std::string_view::npos ||
            dest.find(":fail:") != std::string_view::npos)
          continue;
        if (src.find('@') == std::string::npos) src += "@" + e.domain;
        append(site_of(e.domain)->forwarders,
               ForwarderPlan{.source = std::move(src), .destination = std::string(dest)});
      }
    }
  }

  void read_databases() {
    for (const auto& a : accounts_) {
      // In LIKE an underscore matches any one character, so the one after the account name is
      // escaped: for bob the pattern bob\_% finds bob_wp but not bobby.
      const std::string statement = "SHOW DATABASES LIKE '" + mysql_escape(a) + "\\_%'";
      // Run directly instead of through read, because the warning needs the error's text.
      auto list = source_.run(prefix_ + "mysql -N -e " + shell_quote(statement) + " 2>/dev/null");
      if (!list) {
        append(plan_.warnings, "cannot list databases for " + a + ": " + list.error().message());
        continue;
      }
      // A map that cannot be read becomes an empty text and so an empty table; each database then
      // keeps the account name as its user.
      const Table users = parseCpanelDBMap(
          read("cat /var/cpanel/databases/" + shell_quote(a) + ".json 2>/dev/null").value_or(""));
      SitePlan& s = *first_site(a);
      for (auto line : lines_of(*list, {})) {
        if (line == "information_schema" || line == "performance_schema") continue;
        DatabasePlan d{.name = std::string(line), .user = a, .needs_reset = true};
        if (auto it = users.find(line); it != users.end() && !it->second.empty())
          d.user = it->second;
        append(s.databases, std::move(d));
      }
    }
  }

  void read_zones() {
    for (const auto& e : entries_) {
      auto zone = read("cat /var/named/" + shell_quote(e.domain) + ".db 2>/dev/null");
      if (!zone) continue;
      SitePlan& s = *site_of(e.domain);
      for (auto& r : parseBINDZone(*zone, e.domain)) append(s.dns_records, std::move(r));
    }
  }

  void read_ftp() {
    for (const auto& a : accounts_) {
      // If the ProFTPD file cannot be read, the Pure-FTPd list is searched instead. The prefix is
      // repeated because the one read adds covers the first command only. With -F the account name
      // is plain text rather than a pattern, and -e keeps a leading dash from being taken for an
      // option.
      auto lines =
          read("cat /etc/proftpd/" + shell_quote(a) + " 2>/dev/null || " + prefix_ + "grep -F -e " +
               shell_quote(a) + " /etc/pure-ftpd/pureftpd.passwd 2>/dev/null");
      if (!lines) continue;
      for (auto line : lines_of(*lines)) {
        const auto parts = split_n(line, ':', 7);
        // Empty fields keep their place, so "shop:x:1001:1001::/home/bob/shop:/bin/false" has
        // seven parts with the home directory at index 5.
        if (parts.size() <= 5 || parts[0].empty()) continue;
        append(first_site(a)->ftp_accounts, FTPPlan{.login = std::string(parts[0]),
                                                    .needs_reset = true,
                                                    .home_dir = std::string(parts[5])});
      }
    }
  }

  void read_cron() {
    for (const auto& a : accounts_) {
      auto tab = read("crontab -l -u " + shell_quote(a) + " 2>/dev/null");
      if (!tab) continue;
      for (auto line : lines_of(*tab, {"#", "MAILTO", "SHELL", "PATH"})) {
        const auto f = text::fields(line);
        // Five schedule fields and at least one word of command are needed: "0 3 * * * php
        // /home/bob/x.php" gives the schedule "0 3 * * *" and the command "php /home/bob/x.php".
        if (f.size() <= 5) continue;
        std::string command = join(f, 5);
        if (command.find("/usr/local/cpanel") != std::string::npos ||
            command.find("jailshell") != std::string::npos)
          continue;
        std::vector<std::string_view> when(f.begin(), f.begin() + 5);
        append(first_site(a)->cron_jobs,
               CronJobPlan{.schedule = join(when, 0), .command = std::move(command)});
      }
    }
  }

  CommandRunner& source_;
  std::string host_;
  std::string prefix_;
  ImportPlan plan_;
  std::vector<DomainUser> entries_;    // the account list, in file order
  std::vector<std::string> accounts_;  // in the order first listed
  std::map<std::string, std::vector<std::string>> domains_of_;
  std::map<std::string, size_t> customer_of_;
  std::map<std::string, std::pair<size_t, size_t>> site_of_;  // the site made last
};

}  // namespace

Table parseCpanelUserFile(std::string_view text) {
  Table t;
  for (auto line : lines_of(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    t[std::string(text::trim_space(line.substr(0, eq)))] =
        std::string(text::trim_space(line.substr(eq + 1)));
  }
  return t;
}

Table parseYAMLLike(std::string_view text) {
  Table t;
  for (auto line : lines_of(text, {"#", "---"})) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim_space(line.substr(0, colon));
    // Lines come trimmed, so an indented key counts like a top-level one, and the last of equal
    // names wins. Only the first colon splits; later ones stay in the value.
    if (!key.empty()) t[std::string(key)] = std::string(text::trim_space(line.substr(colon + 1)));
  }
  return t;
}

std::string normalizePHPVersion(std::string_view v) {
  if (v.starts_with("ea-php")) v.remove_prefix(6);
  if (v.starts_with("alt-php")) v.remove_prefix(7);
  v = text::trim_space(v);
  if (v.size() < 2) return {};
  if (v.find('.') != std::string_view::npos) return std::string(v);
  // The first character is the major version and the rest the minor one: "74" gives 7.4 and "810"
  // gives 8.10.
  return std::string(1, v[0]) + "." + std::string(v.substr(1));
}

Table parseCpanelDBMap(std::string_view text) {
  Table t;
  text = text::trim_space(text);
  if (!text.starts_with('{')) return t;
  // Finds a quoted name whose value is an object and takes that object's first quoted key as the
  // second name.
  static const re2::RE2 kEntry(R"re("([^"]+)":\s*\{\s*"([^"]+)")re");
  // Matches may overlap: the second name of one can be the first of the
  // next, as a database right after its engine's key is.
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  size_t from = 0;
  while (kEntry.Match(input, from, input.size(), re2::RE2::UNANCHORED, m, 3)) {
    const std::string name(m[1].data(), m[1].size());
    // The engine keys fit the pattern like databases do and are dropped here. emplace keeps the
    // first user if a name comes up again.
    if (name != "MYSQL" && name != "PGSQL") t.emplace(name, std::string(m[2].data(), m[2].size()));
    // The search goes on right after the first name's closing quote: in
    // {"MYSQL":{"bob_wp":{"bob_u" the first match pairs MYSQL with bob_wp, and the next one can
    // still begin at bob_wp and pair it with bob_u.
    from = size_t(m[1].data() + m[1].size() - input.data()) + 1;
  }
  return t;
}

std::vector<DNSRecordPlan> parseBINDZone(std::string_view zone, std::string_view domain) {
  static constexpr std::string_view kKept[] = {"A", "AAAA", "CNAME", "MX", "TXT", "SRV"};
  const auto lines = lines_of(zone, {});
  int64_t default_ttl = 3600;
  for (auto line : lines)
    if (line.starts_with("$TTL")) {
      const auto f = text::fields(line);
      if (f.size() >= 2)
        if (auto v = text::parse_int(f[1])) default_ttl = *v;
      // Only the first $TTL counts, and it holds for the whole zone, records above it included.
      break;
    }
  std::vector<DNSRecordPlan> out;
  for (auto line : lines) {
    if (line.starts_with(';') || line.starts_with('$')) continue;
    // A comment starts at a semicolon after a space, so "v=DKIM1; k=rsa" stays whole. Without one,
    // find gives npos and substr the full line.
    line = line.substr(0, line.find(" ;"));
    auto f = text::fields(line);
    if (f.size() < 4) continue;
    // i moves to the record type, past an optional TTL and class: in "www 14400 IN CNAME shop" it
    // goes from 1 to 2 to 3.
    size_t i = 1;
    int64_t ttl = default_ttl;
    if (auto v = text::parse_int(f[1])) {
      ttl = *v;
      i = 2;
    }
    if (text::iequals_ascii(f[i], "IN")) ++i;
    if (i >= f.size()) continue;
    const std::string type = upper_ascii(f[i]);
    std::vector<std::string> value(f.begin() + long(i) + 1, f.end());
    if (std::find(std::begin(kKept), std::end(kKept), type) == std::end(kKept) || value.empty())
      continue;
    // Targets named relative to the zone, made whole.
    const size_t target = type == "CNAME" ? 0 : type == "MX" ? 1 : type == "SRV" ? 3 : value.size();
    if (target < value.size()) value[target] = qualify(value[target], domain);
    std::string owner(f[0]);
    if (owner == "@")
      owner = std::string(domain);
    else if (owner.ends_with('.'))
      owner.pop_back();
    else
      owner += "." + std::string(domain);
    out.push_back(
        {.type = type, .host = std::move(owner), .value = text::join(value, " "), .ttl = ttl});
  }
  return out;
}

Result<ImportPlan> AnalyzeCpanel(CommandRunner& source, std::string_view host) {
  return Analysis(source, host).run();
}

Result<SSHAnalysis> AnalyzeSSH(const CallContext& ctx, const SourceAccess& access) {
  // The analysis is passed in as a function, which leaves the login and the connection to
  // AnalyzeOverSSH.
  return AnalyzeOverSSH(ctx, access, AnalyzeCpanel);
}

}  // namespace zorvik::handlers::imports::cpanel
