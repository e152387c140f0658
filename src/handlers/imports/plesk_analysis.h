#pragma once
// A Plesk server read over SSH into an import plan: Plesk's own database
// `psa` through the server's MySQL client, the mail password key and two
// small files per mailbox. Every command only reads; nothing on the source
// changes. What the source cannot give becomes a sentence of the plan's
// warnings; only a failed login, an unreadable client list or a plan
// without customers fail the analysis.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "handlers/imports/command_runner.h"
#include "handlers/imports/plan.h"
#include "handlers/imports/ssh_analysis.h"

namespace zorvik::handlers::imports {

using PsaRow = std::vector<std::string>;

// Rows of the MySQL client's batch output: one record per line, fields
// split at tabs, their number free. Quote characters are never syntax
// (the client does not quote), and the client's escapes \\ \t \n \0 are
// undone, so a value reads as stored; a NULL stays the client's "NULL".
std::vector<PsaRow> ParsePsaRows(std::string_view out);

// The shell command that asks psa one query: Plesk's own "plesk db" first,
// then the administrator password of /etc/psa/.psa.shadow handed to mysql
// in its environment (never on the command line, where the source's
// process list would show it), then the client's default login; "sudo "
// in front of each for a login other than root.
std::string PsaCommand(std::string_view sql, bool sudo);

// A Plesk PHP handler id as a version: "plesk-php81-fpm" gives 8.1; any
// other handler gives nothing.
std::string PleskPHPVersion(std::string_view handler);

// One query; the run's error unchanged when every attempt failed.
Result<std::vector<PsaRow>> psaQuery(CommandRunner& source, std::string_view sql);

// The value of the first property line of that name in a vCard whose line
// breaks may be written as "\n"; for ORG only the part before ";".
std::string vcardField(std::string_view vcard, std::string_view property);

// The plan of a source reached through `source`; host is the address as
// the administrator entered it, for the plan's file references.
Result<ImportPlan> AnalyzePlesk(CommandRunner& source, std::string_view host);

// Logs in, analyses, and closes the connection on every way out;
// connection errors come back unchanged.
Result<SSHAnalysis> AnalyzeSSH(const CallContext& ctx, const SourceAccess& access);

}  // namespace zorvik::handlers::imports
