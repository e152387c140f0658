// Tests of the domains_mail records.
