#pragma once
// Environment configuration of zorvik-api: what must be known before the
// database is open. Read once at start-up, read-only afterwards.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvik::config {

struct Config {
  std::string DBHost;
  std::string DBPort;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;
  std::string DBSSLMode;
  std::string JWTSecret;
  std::string ServerPort;
  std::string AppEnv;
  std::string PhpMyAdminURL;
  std::string RoundcubeURL;
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string SMTPFrom;
  std::string PanelBaseURL;
  bool DemoMode = false;
  std::string DemoStatsToken;

  // Names one missing required variable.
  Status validate() const;
  // PostgreSQL key/value connection string.
  std::string DSN() const;
  bool production() const { return AppEnv == "production"; }
};

// Looks a variable up; an unset variable is nullopt. Tests pass their own.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_getenv(std::string_view name);

Result<Config> Load(const Getenv& getenv = process_getenv);

// A set, non-empty variable, else the fallback.
std::string env_or(const Getenv& getenv, std::string_view name, std::string_view fallback);

}  // namespace zorvik::config
