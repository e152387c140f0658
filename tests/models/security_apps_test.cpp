// Tests of the security_apps records.
