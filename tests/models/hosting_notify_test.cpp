// Tests of the hosting_notify records.
