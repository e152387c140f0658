#pragma once
// A cPanel server read over SSH into an import plan: cPanel's account,
// user-data, mail, alias, zone, FTP and crontab files, and the database
// list of the source's MySQL client. cPanel's passwords cannot be read
// back, so every mailbox, database and FTP account of the plan needs a new
// one. Every command only reads.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "handlers/imports/command_runner.h"
#include "handlers/imports/plan.h"
#include "handlers/imports/ssh_analysis.h"

namespace zorvik::handlers::imports::cpanel {

using Table = std::map<std::string, std::string, std::less<>>;

// key=value lines (the account file).
Table parseCpanelUserFile(std::string_view text);
// A flat YAML document (a domain's user data): "key: value" lines, values
// not unquoted, nesting ignored.
Table parseYAMLLike(std::string_view text);
// "ea-php81" and "alt-php81" give 8.1; a version with "." stays.
std::string normalizePHPVersion(std::string_view text);
// Database name to its user, from an account's database file.
Table parseCpanelDBMap(std::string_view text);
// The kept records (A, AAAA, CNAME, MX, TXT, SRV) of a zone file, names
// made whole: a relative owner gets the zone appended (no final dot, like
// the other owners), relative and "@" targets of CNAME, MX and SRV become
// fully qualified ("mail" gives "mail.<zone>.").
std::vector<DNSRecordPlan> parseBINDZone(std::string_view zone, std::string_view domain);

// The plan of a source reached through `source`; host as entered, for the
// file references.
Result<ImportPlan> AnalyzeCpanel(CommandRunner& source, std::string_view host);

// Logs in, analyses, and closes the connection on every way out.
Result<SSHAnalysis> AnalyzeSSH(const CallContext& ctx, const SourceAccess& access);

}  // namespace zorvik::handlers::imports::cpanel
