/*
 * Turns an uploaded backup archive into an import plan. The tar, gzipped or plain, is streamed
 * once through libarchive into a table keyed by entry name: XML descriptions are held in memory,
 * database zips go to spool files, and other regular files leave just their name. After that the
 * plan is built from the table alone, so the source is not read again. A migration dump at the top
 * level of the archive is tried first, and the layout with one folder per client is the fallback.
 * Byte limits apply while reading and again while unpacking, and an unreadable single description
 * or zip becomes a warning of the plan.
 */
#include "handlers/imports/plesk_backup.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <pugixml.hpp>

#include "base/text.h"
#include "base/xml_tags.h"
#include "handlers/imports/executor.h"
#include "handlers/imports/plesk_passwords.h"

namespace zorvik::handlers::imports {

namespace {

constexpr std::string_view kNoCustomers =
    "no customers found in backup archive — is this a valid Plesk backup?";

// libarchive gives a null text when it recorded no error, and building a std::string from null is
// undefined.
std::string libarchiveError(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown error";
}

// Owns the libarchive handle; freeing it also closes it. A copy would free the same handle twice,
// so it is handed on by reference, as to sqlOfZip.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// --- XML ---------------------------------------------------------------------

std::string_view localName(const char* name) {
  // Drops a namespace prefix, so "ns:data" and "data" compare equal. The view points into the
  // given name.
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first direct child element of that local name, or a null node. pugixml accepts a null node
// wherever a node is asked for children or attributes, so callers chain lookups without checks and
// end up with empty text.
pugi::xml_node kid(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  return {};
}
// Walks down one name per level: kid(data, "hosting", "vrt_hst") looks for vrt_hst inside the
// first hosting. A missing level yields a null node for the rest of the path.
template <class... Rest>
pugi::xml_node kid(pugi::xml_node parent, std::string_view name, Rest... rest) {
  return kid(kid(parent, name), rest...);
}

// Calls fn for the matching direct children in document order; deeper elements of the same name
// are not visited. A null parent means no calls.
template <class F>
void kids(pugi::xml_node parent, std::string_view name, F fn) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c.name()) == name) fn(c);
}

// Joins the node's own text and CDATA pieces and leaves out text of child elements:
// a<![CDATA[b]]>c gives "abc". Whitespace stays as parsed, and a null node gives an empty string.
std::string textOf(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// A missing attribute and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string attr(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
    if (localName(a.name()) == name) return a.value();
  return {};
}

// Real descriptions nest about a dozen levels deep.
constexpr size_t kMaxXMLDepth = 256;

// The document's root element of that local name. pugixml's default
// parse skips a DOCTYPE unread and leaves unknown entity references as
// text: nothing is expanded or loaded from outside. The nesting is bounded
// on the raw text first, as for every XML from outside.
Result<pugi::xml_node> parseRoot(pugi::xml_document& doc, std::string_view xml,
                                 std::string_view root_name) {
  // An element at depth 256 passes and one at 257 is refused, unless it is an empty tag, which
  // opens no further level.
  if (auto st = xml::ScanStartTags(xml, [](const xml::StartTag& t) -> Status {
        if (t.empty || t.depth <= kMaxXMLDepth) return {};
        return fail("xml: nests deeper than " + std::to_string(kMaxXMLDepth) + " elements");
      });
      !st)
    return fail(st.error());
  // load_buffer works on a copy, so xml need not outlive the call. The returned node belongs to
  // doc, however, and is valid just as long as doc lives and is not loaded again.
  const pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!res)
    return fail("xml: " + std::string(res.description()) + " at offset " +
                std::to_string(res.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return fail("xml: EOF");
  if (localName(root.name()) != root_name)
    return fail("xml: expected element <" + std::string(root_name) + "> but have <" +
                std::string(root.name()) + ">");
  return root;
}

// --- values ------------------------------------------------------------------

// A quota in KiB as MiB, or fallback when it is not a whole number above 0.
int64_t quotaMB(std::string_view quota, int64_t fallback) {
  if (quota.empty() || quota == "-1") return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), n);
  // The end check refuses a number with a tail, such as "100M", which from_chars alone would
  // accept as 100. A value too large for int64_t sets ec and also takes the fallback.
  if (ec != std::errc() || end != quota.data() + quota.size() || n <= 0) return fallback;
  // Whole MiB, rounded down: 102400 gives 100 and 1536 gives 1.
  return n / 1024;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Tells a password usable as written from a hash, going by the first character: "$" as in crypt
// strings or "{" as in a scheme prefix. An empty password counts as not clear, which sends the
// accounts without one down the same branch as hashes.
bool clearPassword(std::string_view p) {
  return !p.empty() && !p.starts_with('$') && !p.starts_with('{');
}

// Splits at the first blank after trimming: "Anna Maria Berg" gives "Anna" and "Maria Berg". A
// single word becomes the first name with an empty last name.
std::pair<std::string, std::string> splitName(std::string_view name) {
  name = text::trim_space(name);
  const size_t blank = name.find(' ');
  if (blank == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, blank)), std::string(name.substr(blank + 1))};
}

// Splits at each slash and keeps empty parts, so "a//b" has three components and an empty name has
// one. The result is never empty, which lets callers use back(). The views point into name, so it
// must outlive them.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  for (size_t from = 0;;) {
    const size_t slash = name.find('/', from);
    out.push_back(name.substr(from, slash == std::string_view::npos ? name.npos : slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

// Position of the first component equal to what, or -1. Callers test for the negative value before
// converting it to size_t.
int indexOf(const std::vector<std::string_view>& parts, std::string_view what) {
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] == what) return int(i);
  return -1;
}

// "databases" must be a whole path component: "databases/a.zip" and "x/databases/a.zip" match,
// "olddatabases/a.zip" does not.
bool isDatabaseZip(std::string_view name) {
  return name.ends_with(".zip") &&
         (name.starts_with("databases/") || name.find("/databases/") != std::string_view::npos);
}

// --- the archive -------------------------------------------------------------

struct StreamState {
  // Borrowed, like the state itself, which libarchive reaches through a raw pointer for as long as
  // the archive is being read.
  const BackupSource* source;
  std::array<char, 64 * 1024> buf;
  std::string head;  // the two bytes read first, handed on before the rest
  bool head_given = false;
  // The source's own error. libarchive carries just a message text, so the error object is kept
  // here for callers to wrap.
  std::optional<Error> failure;
};

// Feeds libarchive. The first call returns the bytes already taken to detect gzip, since the
// source cannot be rewound; later calls refill buf, whose content stays valid until the next call.
// To libarchive a count of 0 means the end of the data and a negative one an error.
la_ssize_t readCallback(archive* a, void* data, const void** out) {
  auto* s = static_cast<StreamState*>(data);
  if (!s->head_given) {
    s->head_given = true;
    *out = s->head.data();
    return la_ssize_t(s->head.size());
  }
  auto n = (*s->source)(s->buf.data(), s->buf.size());
  if (!n) {
    s->failure = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *out = s->buf.data();
  return la_ssize_t(*n);
}

Error exceeds(const std::string& name) { return Error("read file " + name + ": entry exceeds the bound"); }

// Where the bytes of one entry go, and what they may take.
struct EntryReader {
  archive* a;
  const StreamState& state;
  const BackupLimits& limits;

  // Prefers the source's error over libarchive's, because a failed source also surfaces as a
  // libarchive failure and its original error says more.
  Error readError(const std::string& name) const {
    if (state.failure) return state.failure->wrap("read file " + name);
    return Error("read file " + name + ": " + libarchiveError(a));
  }

  // Calls take(piece) for each piece of the entry; a false from it drops
  // the rest unread.
  template <class F>
  Status pieces(const std::string& name, F take) const {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return fail(readError(name));
      if (n == 0) return {};
      if (auto st = take(std::string_view(buf.data(), size_t(n))); !st) return st;
    }
  }

  // Collects one XML entry in memory under three limits: bytes of this entry, bytes held over the
  // descriptions in the table, and markup characters. Each element needs a "<" and each attribute
  // a "=", so their count bounds how large the parsed tree can grow from a compact text. Passing a
  // limit fails the whole backup.
  Status description(const std::string& name, BackupEntry& e, size_t& held) const {
    size_t markup = 0;
    auto st = pieces(name, [&](std::string_view piece) -> Status {
      markup += size_t(std::count_if(piece.begin(), piece.end(),
                                     [](char ch) { return ch == '<' || ch == '='; }));
      // Checked before the append, so content never grows past a limit, whatever size the tar
      // header declared.
      const size_t size = e.content.size() + piece.size();
      if (size > limits.entry_bytes || held + size > limits.held_bytes ||
          markup > limits.entry_markup)
        return fail(exceeds(name));
      e.content.append(piece);
      return {};
    });
    if (!st) return st;
    e.held = true;
    held += e.content.size();
    return {};
  }

  // Copies one database zip to a spool file. Unlike a description that is too large, a zip that
  // passes the shared limit does not fail the backup: its file is dropped, not_kept holds the
  // reason, and perClientLayout reports it as a warning. Failing to create or write the file does
  // end the read.
  Status databaseZip(const std::string& name, BackupEntry& e, uint64_t& spooled) const {
    auto file = SpoolFile::Create(limits.temp_dir);
    if (!file) return fail(file.error().wrap("read file " + name));
    bool kept = true;
    auto st = pieces(name, [&](std::string_view piece) -> Status {
      // Success is returned for the remaining pieces too, because an error here would end the
      // reading of the whole archive.
      if (!kept) return {};
      // Counts earlier zips, this file so far and the new piece: with a limit of 100, 70 spooled,
      // 20 written and a piece of 15, the sum of 105 drops this zip.
      if (spooled + (*file)->size() + piece.size() > limits.spooled_bytes) {
        kept = false;
        e.not_kept = "zip: the database zips pass " + std::to_string(limits.spooled_bytes) + " bytes";
        return {};
      }
      if (auto w = (*file)->append(piece); !w) return fail(w.error().wrap("read file " + name));
      return {};
    });
    if (!st) return st;
    // spooled is left unchanged for a dropped zip, so a smaller one later in the archive can still
    // fit.
    if (!kept) return {};
    spooled += (*file)->size();
    e.file = std::move(*file);
    return {};
  }
};

Result<BackupTable> readTable(const BackupSource& source, const BackupLimits& limits) {
  StreamState state{.source = &source};
  // The source may deliver a single byte at a time, so this loops until both bytes for the gzip
  // check are there. Ending earlier means the input is too short to be a backup.
  while (state.head.size() < 2) {
    char b[2];
    auto n = source(b, 2 - state.head.size());
    if (!n) return fail(n.error().wrap("read backup header"));
    if (*n == 0) return fail("read backup header: unexpected EOF");
    state.head.append(b, *n);
  }
  // 1f 8b is the gzip magic number. Without it the filter stays off and the stream is read as a
  // plain tar.
  const bool gzip = static_cast<unsigned char>(state.head[0]) == 0x1f &&
                    static_cast<unsigned char>(state.head[1]) == 0x8b;
  ArchiveReader r;
  // libarchive's codes fall with severity, so below ARCHIVE_WARN means a real failure; a mere
  // warning lets the read go on. The same test is used for headers and skips.
  if (gzip && archive_read_support_filter_gzip(r.a) < ARCHIVE_WARN)
    return fail("decompress backup: " + libarchiveError(r.a));
  archive_read_support_format_tar(r.a);
  if (archive_read_open(r.a, &state, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    if (state.failure) return fail(state.failure->wrap("read backup tar"));
    return fail("read backup tar: " + libarchiveError(r.a));
  }
  const EntryReader reader{r.a, state, limits};
  BackupTable table;
  size_t held = 0;
  uint64_t spooled = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int h = archive_read_next_header(r.a, &entry);
    if (h == ARCHIVE_EOF) break;
    if (h < ARCHIVE_WARN) {
      if (state.failure) return fail(state.failure->wrap("read backup tar"));
      return fail("read backup tar: " + libarchiveError(r.a));
    }
    // Directories, links and devices get no table entry.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* path = archive_entry_pathname(entry);
    if (!path) continue;
    const std::string name = path;
    // The entry is created even when its content is skipped, since the layouts later ask whether a
    // name such as content.tgz exists.
    BackupEntry& e = table[name];
    // When a name occurs again, the later entry replaces the earlier one. The bytes of the
    // replaced description are given back first, otherwise they would keep counting against
    // held_bytes.
    if (e.held) held -= e.content.size();
    e = {};
    Status st;
    if (name.ends_with(".xml")) {
      // A description that says it is too large is refused unread.
      if (archive_entry_size_is_set(entry) &&
          uint64_t(archive_entry_size(entry)) > limits.entry_bytes)
        return fail(exceeds(name));
      st = reader.description(name, e, held);
    } else if (isDatabaseZip(name)) {
      st = reader.databaseZip(name, e, spooled);
    } else if (archive_read_data_skip(r.a) < ARCHIVE_WARN) {
      st = fail(reader.readError(name));
    }
    if (!st) return fail(st.error());
  }
  return table;
}

// --- the per-client layout ---------------------------------------------------

struct ClientInfo {
  std::string pname, fname, lname, email;
};

// Fails when the XML cannot be parsed or its root is not "data"; missing fields just stay empty.
// The strings are copies and outlive the document.
Result<ClientInfo> parseClientInfo(std::string_view xml) {
  pugi::xml_document doc;
  auto root = parseRoot(doc, xml, "data");
  if (!root) return fail(root.error());
  const pugi::xml_node gen = kid(*root, "gen_info");
  return ClientInfo{.pname = textOf(kid(gen, "pname")),
                    .fname = textOf(kid(gen, "fname")),
                    .lname = textOf(kid(gen, "lname")),
                    .email = textOf(kid(gen, "email"))};
}

// Builds a site from its parsed description, apart from the SQL dumps and file references, which
// perClientLayout adds from the table. Absent sections simply contribute nothing.
SitePlan buildSitePlan(std::string_view domain, pugi::xml_node data) {
  SitePlan site{.domain = std::string(domain)};
  kids(kid(data, "hosting", "vrt_hst"), "property", [&](pugi::xml_node p) {
    const std::string name = textOf(kid(p, "name"));
    if (name == "php_handler_id" || name == "php") site.php_version = textOf(kid(p, "value"));
  });
  const pugi::xml_node mail = kid(data, "mail");
  kids(mail, "mailname", [&](pugi::xml_node m) {
    MailboxPlan box{.address = textOf(kid(m, "name")) + "@" + std::string(domain)};
    // A missing, "-1" or unreadable quota becomes 512 MB here, whereas the migration dump uses 0.
    box.quota_mb = quotaMB(textOf(kid(m, "mailbox", "quota")), 512);
    const std::string password = textOf(kid(m, "password"));
    if (clearPassword(password)) {
      box.password_plain = password;
    } else {
      auto h = ClassifyMailPassword(password);
      box.dovecot_hash = h.hash;
      box.needs_reset = h.needs_reset;
    }
    // Copied before box is moved into the plan, because the aliases below need it as their
    // destination.
    const std::string address = box.address;
    append(site.mailboxes, std::move(box));
    // Each alias becomes a forwarder to its mailbox: alias "info" of mailbox "anna" forwards info
    // to anna, both at this domain.
    kids(m, "alias", [&](pugi::xml_node a) {
      append(site.forwarders, ForwarderPlan{.source = textOf(kid(a, "name")) + "@" +
                                                      std::string(domain),
                                            .destination = address});
    });
  });
  // The element for the target is also called redirect, one level down; the outer one carries the
  // name being forwarded.
  kids(mail, "redirect", [&](pugi::xml_node r) {
    append(site.forwarders,
           ForwarderPlan{.source = textOf(kid(r, "name")) + "@" + std::string(domain),
                         .destination = textOf(kid(r, "redirect"))});
  });
  kids(kid(data, "databases"), "database", [&](pugi::xml_node d) {
    DatabasePlan db{.name = textOf(kid(d, "name"))};
    // A database without a user element keeps an empty user and is not marked for a reset.
    if (pugi::xml_node u = kid(d, "user")) {
      db.user = textOf(kid(u, "login"));
      const std::string password = textOf(kid(u, "password"));
      if (clearPassword(password))
        db.password = password;
      else
        db.needs_reset = true;
    }
    append(site.databases, std::move(db));
  });
  kids(kid(data, "dns", "zone"), "record", [&](pugi::xml_node r) {
    append(site.dns_records, DNSRecordPlan{.type = upper(textOf(kid(r, "type"))),
                                           .host = textOf(kid(r, "host")),
                                           .value = textOf(kid(r, "val")),
                                           .ttl = 3600});
  });
  kids(kid(data, "ftpusers"), "ftpuser", [&](pugi::xml_node f) {
    FTPPlan ftp{.login = textOf(kid(f, "login")), .home_dir = textOf(kid(f, "home"))};
    const std::string password = textOf(kid(f, "password"));
    if (clearPassword(password))
      ftp.password = password;
    else
      ftp.needs_reset = true;
    append(site.ftp_accounts, std::move(ftp));
  });
  // The five time fields are joined in crontab order, minute, hour, day of month, month and day of
  // week: 0, 3, *, *, 1 gives "0 3 * * 1".
  kids(kid(data, "cron"), "job", [&](pugi::xml_node j) {
    append(site.cron_jobs,
           CronJobPlan{.schedule = textOf(kid(j, "minute")) + " " + textOf(kid(j, "hour")) + " " +
                                   textOf(kid(j, "dom")) + " " + textOf(kid(j, "month")) + " " +
                                   textOf(kid(j, "dow")),
                       .command = textOf(kid(j, "command"))});
  });
  return site;
}

// Makes two passes over the table: customers first, then sites. A single pass would not do,
// because the keys are ordered and "clients/anna/domains/..." sorts before
// "clients/anna/info.xml", so a site would come up before its owner.
void perClientLayout(const BackupTable& table, const BackupLimits& limits, ImportPlan& plan) {
  // One budget for the SQL unpacked from the zips of all sites together, not one per zip.
  size_t unpack_left = limits.unpacked_bytes;
  for (const auto& [name, entry] : table) {
    const auto parts = components(name);
    if (parts.size() < 3 || parts.back() != "info.xml") continue;
    const int i = indexOf(parts, "clients");
    // Accepts clients/LOGIN/info.xml, also below leading folders: for
    // "backup/clients/anna/info.xml" i is 1 and the login is parts[2]. A path with a "domains"
    // component describes a site and is left to the second pass.
    if (i < 0 || size_t(i) + 2 >= parts.size() || indexOf(parts, "domains") >= 0) continue;
    auto info = parseClientInfo(entry.content);
    if (!info) {
      append(plan.warnings, "could not parse client info at " + name + ": " + info.error().message());
      continue;
    }
    CustomerPlan c{.plesk_login = std::string(parts[size_t(i) + 1]),
                   .first_name = info->fname,
                   .last_name = info->lname,
                   .company = info->pname,
                   .email = info->email};
    // Used when neither personal name is given: the pname is split into first and last name, and
    // it stays the company as well.
    if (c.first_name.empty() && c.last_name.empty())
      std::tie(c.first_name, c.last_name) = splitName(info->pname);
    append(plan.customers, std::move(c));
  }
  for (const auto& [name, entry] : table) {
    const auto parts = components(name);
    // The shortest match is clients/LOGIN/domains/DOMAIN/info.xml, five components.
    if (parts.size() < 5 || parts.back() != "info.xml") continue;
    const int k = indexOf(parts, "clients"), l = indexOf(parts, "domains");
    if (k < 0 || l < 0 || k >= l || size_t(l) + 1 >= parts.size()) continue;
    const std::string login(parts[size_t(k) + 1]);
    const std::string domain(parts[size_t(l) + 1]);
    pugi::xml_document doc;
    auto root = parseRoot(doc, entry.content, "data");
    if (!root) {
      append(plan.warnings, "could not parse domain info at " + name + ": " + root.error().message());
      continue;
    }
    SitePlan site = buildSitePlan(domain, *root);
    std::string dir;
    // Rebuilds the path up to and including the domain, leading folders too, so that it matches
    // the table's keys. For clients/anna/domains/shop/info.xml l is 2, and the first four parts
    // give "clients/anna/domains/shop".
    for (size_t p = 0; p < size_t(l) + 2; ++p) dir.append(p ? "/" : "").append(parts[p]);
    const std::string dbs = dir + "/databases/";
    // In an ordered table the keys sharing a prefix lie next to each other, so the scan starts at
    // the first candidate and stops at the first key without it.
    for (auto it = table.lower_bound(dbs); it != table.end() && it->first.starts_with(dbs); ++it) {
      if (!it->first.ends_with(".zip")) continue;
      // No file means the zip was dropped at the spool limit; its not_kept text then takes the
      // same path to a warning as a failed extraction.
      auto dumps = it->second.file
                       ? extractSQLFromZip(*it->second.file, unpack_left)
                       : Result<std::vector<SQLDump>>(fail(it->second.not_kept));
      // Must run before the dumps are moved out below. The subtraction cannot wrap, because
      // extractSQLFromZip refuses to return more than unpack_left.
      if (dumps)
        for (const auto& d : *dumps) unpack_left -= d.content.size();
      if (!dumps) {
        append(plan.warnings,
               "could not extract SQL from " + it->first + ": " + dumps.error().message());
        continue;
      }
      for (auto& d : *dumps) append(site.sql_dumps, std::move(d));
    }
    if (table.contains(dir + "/content.tgz")) site.web_files_ref = dir + "/content.tgz";
    // A packed mail.tgz wins over a loose mail/ folder. The folder has no entry of its own, so it
    // is recognised by a file beneath it.
    if (table.contains(dir + "/mail.tgz")) {
      site.mail_files_ref = dir + "/mail.tgz";
    } else if (auto it = table.lower_bound(dir + "/mail/");
               it != table.end() && it->first.starts_with(dir + "/mail/")) {
      site.mail_files_ref = dir + "/mail/";
    }
    // Points into plan.customers, so nothing may be appended to that list between this search and
    // the use of owner.
    CustomerPlan* owner = nullptr;
    if (plan.customers)
      for (auto& c : *plan.customers)
        if (c.plesk_login == login) {
          owner = &c;
          break;
        }
    if (owner) {
      append(owner->sites, std::move(site));
      continue;
    }
    // A site whose login has no customer is kept under a stub with a placeholder email address.
    // Further sites of that login find the stub in the search above, so the warning appears once
    // per login.
    CustomerPlan stub{.plesk_login = login, .email = PlaceholderAddress(login)};
    append(stub.sites, std::move(site));
    append(plan.customers, std::move(stub));
    append(plan.warnings,
           "no client info found for login " + text::quote(login) + " — stub customer created");
  }
}

}  // namespace

// --- the migration dump ------------------------------------------------------

bool parsePlesk18MigrationDump(std::string_view xml, const BackupTable& table, ImportPlan& plan) {
  // Returns false, with the plan untouched, when the XML is not a migration dump or its client has
  // no name; the caller can then try the next file with the same plan. From there on it returns
  // true, and problems with single domains become warnings.
  pugi::xml_document doc;
  auto root = parseRoot(doc, xml, "migration-dump");
  if (!root) return false;
  const pugi::xml_node client = kid(*root, "client");
  const std::string login = attr(client, "name");
  if (login.empty()) return false;
  CustomerPlan c{.plesk_login = login};
  kids(kid(client, "preferences"), "pinfo", [&](pugi::xml_node p) {
    const std::string name = attr(p, "name");
    if (name == "email") c.email = textOf(p);
    if (name == "name") c.first_name = textOf(p);
  });
  // The contact attribute is split into names just when the preferences gave no name.
  if (c.first_name.empty()) {
    const std::string contact = attr(client, "contact");
    if (!contact.empty()) std::tie(c.first_name, c.last_name) = splitName(contact);
  }
  kids(kid(client, "domains"), "domain-info", [&](pugi::xml_node ref) {
    const std::string n = attr(ref, "name");
    if (n.empty()) return;
    // The closing slash keeps "domains/shop/" from also matching the files of a domain named
    // "shop2".
    const std::string prefix = "domains/" + n + "/";
    const BackupEntry* desc = nullptr;
    // Takes the first .xml key below the domain's folder, in table order.
    for (auto it = table.lower_bound(prefix); it != table.end() && it->first.starts_with(prefix);
         ++it)
      if (it->first.ends_with(".xml")) {
        desc = &it->second;
        break;
      }
    if (!desc) return;
    // A document of its own: loading into doc would destroy the tree that the surrounding kids
    // call is still walking.
    pugi::xml_document ddoc;
    auto droot = parseRoot(ddoc, desc->content, "migration-dump");
    if (!droot) {
      append(plan.warnings, "could not parse domain " + n + ": " + droot.error().message());
      return;
    }
    const pugi::xml_node domain = kid(*droot, "domain");
    SitePlan site{.domain = n};
    kids(kid(domain, "properties", "dns-zone"), "dnsrec", [&](pugi::xml_node r) {
      const std::string type = attr(r, "type");
      if (type.empty()) return;
      append(site.dns_records, DNSRecordPlan{.type = type,
                                             .host = attr(r, "src"),
                                             .value = attr(r, "dst"),
                                             .ttl = 3600});
    });
    kids(kid(domain, "mailsystem", "mail"), "mailname", [&](pugi::xml_node m) {
      const std::string address = attr(m, "name") + "@" + n;
      const pugi::xml_node box = kid(m, "mailbox");
      // Mailbox and forwarding are judged separately, so one mail name can yield a mailbox,
      // forwarders, both or neither.
      if (attr(box, "enabled") == "true") {
        MailboxPlan plan_box{.address = address, .quota_mb = quotaMB(attr(box, "quota"), 0)};
        const std::string password = textOf(kid(m, "password"));
        // Three cases: no password asks for a reset, a "$" or "{" prefix goes to
        // ClassifyMailPassword as a hash, and the rest is taken as plain text.
        if (password.empty()) {
          plan_box.needs_reset = true;
        } else if (password.starts_with('$') || password.starts_with('{')) {
          auto h = ClassifyMailPassword(password);
          plan_box.dovecot_hash = h.hash;
          plan_box.needs_reset = h.needs_reset;
        } else {
          plan_box.password_plain = password;
        }
        append(site.mailboxes, std::move(plan_box));
      }
      const pugi::xml_node fwd = kid(m, "forwarding");
      // One forwarder for each non-empty address, all from the same source address.
      if (attr(fwd, "enabled") == "true")
        kids(fwd, "address", [&](pugi::xml_node a) {
          const std::string to = textOf(a);
          if (!to.empty())
            append(site.forwarders, ForwarderPlan{.source = address, .destination = to});
        });
    });
    kids(kid(domain, "databases"), "database", [&](pugi::xml_node d) {
      const pugi::xml_node user = kid(d, "dbuser");
      DatabasePlan db{.name = attr(d, "name"), .user = attr(user, "name")};
      // With no dbuser the lookups run on a null node and give empty strings, so the database is
      // marked for a reset.
      const std::string password = textOf(kid(user, "password"));
      if (clearPassword(password))
        db.password = password;
      else
        db.needs_reset = true;
      append(site.databases, std::move(db));
    });
    // The order is the preference: backup_user-data is looked for when no backup_apache-files
    // entry exists. Matching by prefix lets the archive name carry any suffix, and the reference
    // stores the full key.
    for (std::string_view kind : {"backup_apache-files", "backup_user-data"}) {
      const std::string files = prefix + std::string(kind);
      if (auto it = table.lower_bound(files); it != table.end() && it->first.starts_with(files)) {
        site.web_files_ref = it->first;
        break;
      }
    }
    append(c.sites, std::move(site));
  });
  append(plan.customers, std::move(c));
  return true;
}

namespace {

// The dumps of a zip already opened in r.
Result<std::vector<SQLDump>> sqlOfZip(ArchiveReader& r, size_t max_unpacked) {
  // Counts the unpacked bytes over all .sql entries of this zip, so many small files are bounded
  // like one large one.
  size_t total = 0;
  std::vector<SQLDump> out;
  archive_entry* entry = nullptr;
  for (;;) {
    const int h = archive_read_next_header(r.a, &entry);
    if (h == ARCHIVE_EOF) return out;
    if (h < ARCHIVE_WARN) return fail("zip: " + libarchiveError(r.a));
    const char* path = archive_entry_pathname(entry);
    const std::string name = path ? path : "";
    if (!name.ends_with(".sql")) continue;
    const size_t slash = name.rfind('/');
    // The database name is the file name without folder and extension: "dumps/shop.sql" gives
    // "shop". The resize cannot underflow, since the name is known to end in ".sql" and no slash
    // lies within those four characters.
    SQLDump dump{.db_name = name.substr(slash == std::string::npos ? 0 : slash + 1)};
    dump.db_name.resize(dump.db_name.size() - 4);
    std::array<char, 64 * 1024> buf;
    for (;;) {
      const la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
      if (n < 0) return fail("zip: " + name + ": " + libarchiveError(r.a));
      if (n == 0) break;
      total += size_t(n);
      // Counts bytes as they unpack and checks before storing them, so a tiny zip that expands
      // enormously is stopped whatever size it declares.
      if (total > max_unpacked)
        return fail("zip: the SQL files unpack to more than " +
                    std::to_string(max_unpacked >> 20) + " MiB");
      dump.content.append(buf.data(), size_t(n));
    }
    out.push_back(std::move(dump));
  }
}

// A spooled zip read through pread: its own position, whoever else reads it.
struct ZipFile {
  const SpoolFile* file;
  int64_t at = 0;
  std::array<char, 64 * 1024> buf;
};

// Reads the next block at the current position and advances by what was actually read, so a short
// read is simply continued by the next call.
la_ssize_t zipRead(archive* a, void* data, const void** out) {
  auto* z = static_cast<ZipFile*>(data);
  auto n = z->file->read_at(uint64_t(z->at), z->buf.data(), z->buf.size());
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  z->at += int64_t(*n);
  *out = z->buf.data();
  return la_ssize_t(*n);
}

// The zip directory stands at the end of the file, so libarchive seeks from there: size 1000 with
// offset -22 gives 978. Targets past the end are clamped to the size, and one before the start is
// fatal.
la_int64_t zipSeek(archive*, void* data, la_int64_t offset, int whence) {
  auto* z = static_cast<ZipFile*>(data);
  const int64_t size = int64_t(z->file->size());
  int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? z->at + offset : size + offset;
  if (to < 0) return ARCHIVE_FATAL;
  z->at = std::min(to, size);
  return z->at;
}

la_int64_t zipSkip(archive* a, void* data, la_int64_t n) {
  auto* z = static_cast<ZipFile*>(data);
  const int64_t from = z->at;
  // Returns the distance really moved, which the clamp can shorten: at 900 of 1000 bytes, a skip
  // of 200 returns 100.
  return zipSeek(a, data, n, SEEK_CUR) - from;
}

}  // namespace

// For a zip already in memory; bytes must stay valid until the call returns, while the dumps are
// copies.
Result<std::vector<SQLDump>> extractSQLFromZip(std::string_view bytes, size_t max_unpacked) {
  ArchiveReader r;
  archive_read_support_format_zip_seekable(r.a);
  if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail("zip: " + libarchiveError(r.a));
  return sqlOfZip(r, max_unpacked);
}

Result<std::vector<SQLDump>> extractSQLFromZip(const SpoolFile& zip, size_t max_unpacked) {
  ArchiveReader r;
  ZipFile z{.file = &zip};
  archive_read_support_format_zip_seekable(r.a);
  // The callbacks and their data must be set before archive_read_open1, which starts reading
  // through them. The seekable zip reader depends on the seek callback to reach the directory at
  // the end.
  archive_read_set_read_callback(r.a, zipRead);
  archive_read_set_seek_callback(r.a, zipSeek);
  archive_read_set_skip_callback(r.a, zipSkip);
  archive_read_set_callback_data(r.a, &z);
  if (archive_read_open1(r.a) != ARCHIVE_OK) return fail("zip: " + libarchiveError(r.a));
  return sqlOfZip(r, max_unpacked);
}

// The first top-level XML that parses as a migration dump decides the plan, and perClientLayout is
// then not run. If none does, the client folders are read into the still unchanged plan. A plan
// without customers is an error, even if warnings were collected.
Result<ImportPlan> AnalyzeBackup(const BackupSource& source, const BackupLimits& limits) {
  auto table = readTable(source, limits);
  if (!table) return fail(table.error());
  ImportPlan plan{.source = "upload"};
  for (const auto& [name, entry] : *table) {
    if (!name.ends_with(".xml") || name.find('/') != std::string::npos) continue;
    if (parsePlesk18MigrationDump(entry.content, *table, plan)) {
      if (!plan.customers || plan.customers->empty()) return fail(std::string(kNoCustomers));
      return plan;
    }
  }
  perClientLayout(*table, limits, plan);
  if (!plan.customers || plan.customers->empty()) return fail(std::string(kNoCustomers));
  return plan;
}

}  // namespace zorvik::handlers::imports
