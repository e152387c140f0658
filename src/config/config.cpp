/*
 * Builds the settings from a variable lookup given by the caller, fills gaps with defaults and
 * refuses a result that lacks a required value. Load reads through env_or, then calls validate, so
 * a returned Config has its database host, user, password, name and JWT secret set. DSN later
 * joins the database fields into one connection string, quoting values where the syntax needs it.
 */
#include "config/config.h"

#include <cstdlib>

namespace zorvik::config {

std::optional<std::string> process_getenv(std::string_view name) {
  // The copy supplies the terminating NUL that getenv needs and a string_view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string env_or(const Getenv& getenv, std::string_view name, std::string_view fallback) {
  auto v = getenv(name);
  // A variable set to empty text counts as unset.
  if (!v || v->empty()) return std::string(fallback);
  return *v;
}

Result<Config> Load(const Getenv& getenv) {
  const std::string app_env = env_or(getenv, "APP_ENV", "development");
  Config c;
  c.DBHost = env_or(getenv, "DB_HOST", "");
  c.DBPort = env_or(getenv, "DB_PORT", "5432");
  c.DBUser = env_or(getenv, "DB_USER", "");
  c.DBPassword = env_or(getenv, "DB_PASSWORD", "");
  c.DBName = env_or(getenv, "DB_NAME", "");
  // The default depends on APP_ENV, read first; a set DB_SSLMODE wins in either case.
  c.DBSSLMode = env_or(getenv, "DB_SSLMODE", app_env == "production" ? "require" : "disable");
  c.JWTSecret = env_or(getenv, "JWT_SECRET", "");
  c.ServerPort = env_or(getenv, "SERVER_PORT", "3000");
  c.AppEnv = app_env;
  c.PhpMyAdminURL = env_or(getenv, "PHPMYADMIN_URL", "/phpmyadmin");
  c.RoundcubeURL = env_or(getenv, "ROUNDCUBE_URL", "/webmail");
  c.SMTPHost = env_or(getenv, "SMTP_HOST", "");
  c.SMTPPort = env_or(getenv, "SMTP_PORT", "587");
  c.SMTPUser = env_or(getenv, "SMTP_USER", "");
  c.SMTPPassword = env_or(getenv, "SMTP_PASSWORD", "");
  c.SMTPFrom = env_or(getenv, "SMTP_FROM", "");
  c.PanelBaseURL = env_or(getenv, "PANEL_BASE_URL", "http://localhost:3000");
  // Only the exact text true turns it on; TRUE or 1 leaves it off.
  c.DemoMode = env_or(getenv, "DEMO_MODE", "false") == "true";
  c.DemoStatsToken = env_or(getenv, "DEMO_STATS_TOKEN", "");
  if (auto st = c.validate(); !st) return fail(st.error().wrap("config validation failed"));
  return c;
}

Status Config::validate() const {
  const std::pair<const char*, const std::string*> required[] = {
      {"DB_HOST", &DBHost}, {"DB_USER", &DBUser},     {"DB_PASSWORD", &DBPassword},
      {"DB_NAME", &DBName}, {"JWT_SECRET", &JWTSecret},
  };
  // Stops at the first empty one, so the order of the table decides which name is reported.
  for (const auto& [name, value] : required)
    if (value->empty())
      return fail(std::string("required environment variable ") + name + " is not set");
  return {};
}

namespace {

// libpq key/value syntax: a value with blanks, quotes or backslashes (or an
// empty one) must be single-quoted with ' and \ escaped; plain values are
// written as they stand, so ordinary configurations give the usual string.
void append_value(std::string& out, const std::string& v) {
  // Unquoted, an empty value would make libpq take the next key as its value.
  bool plain = !v.empty();
  for (char ch : v)
    if (ch == ' ' || ch == '\'' || ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r') plain = false;
  if (plain) {
    out += v;
    return;
  }
  out += '\'';
  for (char ch : v) {
    // The value a b'c is written as 'a b\'c'.
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '\'';
}

}  // namespace

std::string Config::DSN() const {
  std::string out;
  const std::pair<const char*, const std::string*> parts[] = {
      {"host", &DBHost},         {"port", &DBPort},   {"user", &DBUser},
      {"password", &DBPassword}, {"dbname", &DBName}, {"sslmode", &DBSSLMode},
  };
  for (const auto& [key, value] : parts) {
    out += key;
    out += '=';
    append_value(out, *value);
    out += ' ';
  }
  out += "TimeZone=UTC client_encoding=UTF8";
  return out;
}

}  // namespace zorvik::config
