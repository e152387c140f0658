// Tests of the migrate records.
