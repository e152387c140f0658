// Tests of the servers_sites records.
