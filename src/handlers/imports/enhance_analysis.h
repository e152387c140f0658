#pragma once
// An Enhance control server read over SSH: its "orchd" database through
// psql, run as the postgres system user, into an Enhance plan. Six
// queries, one command each; nothing on the source changes.

#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "handlers/imports/command_runner.h"
#include "handlers/imports/enhance_plan.h"
#include "handlers/imports/ssh_analysis.h"

namespace zorvik::handlers::imports::enhance {

using PsqlRow = std::vector<std::string>;

// psql's CSV output with "|" between fields: a field may be enclosed in
// double quotes (a value holding "|", a quote or a line break is, so a
// cron command with a pipe stays one field), a quote inside an unenclosed
// field is literal. Records without fields or of one blank field go.
Result<std::vector<PsqlRow>> ParsePsqlRows(std::string_view out);

// The command of one query: as the postgres system user through "sudo -u
// postgres" for a login other than root, "runuser -u postgres --" for root.
std::string PsqlCommand(std::string_view sql, bool sudo);

Result<std::vector<PsqlRow>> psqlQuery(CommandRunner& source, std::string_view sql);

// The plan of a source reached through `source`; host as entered, for the
// file references.
Result<ImportPlan> AnalyzeEnhance(CommandRunner& source, std::string_view host);

using SSHEnhanceAnalysis = Analyzed<ImportPlan>;

// Logs in, analyses, and closes the connection on every way out.
Result<SSHEnhanceAnalysis> AnalyzeSSH(const CallContext& ctx, const SourceAccess& access);

}  // namespace zorvik::handlers::imports::enhance
