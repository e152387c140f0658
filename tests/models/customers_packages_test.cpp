// Tests of the customers_packages records.
