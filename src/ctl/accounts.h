#pragma once
// The commands that need nothing but the panel database: administrator
// logins (create, reset-password, list) and the user, customer and site
// lists.

#include "ctl/cli.h"

namespace zorvik::ctl {

void cmdAdmin(const Args& args, const Console& con);
void adminCreate(const Args& args, const Console& con);
void adminResetPassword(const Args& args, const Console& con);
void adminList(const Args& args, const Console& con);
void cmdUserList(const Args& args, const Console& con);
void cmdCustomerList(const Args& args, const Console& con);
void cmdSiteList(const Args& args, const Console& con);

struct PasswordFlag {
  std::string password;  // empty: none given
  Args rest;
};
// "-p"/"--password" and its value (the last pair wins; a trailing flag
// without a value is dropped); the other arguments in their order.
PasswordFlag popPasswordFlag(const Args& args);

}  // namespace zorvik::ctl
